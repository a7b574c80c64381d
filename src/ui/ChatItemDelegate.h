#pragma once

#include "core/ChatActivity.h"
#include "ui/ListItemDelegate.h"

#include <functional>

// A chat of the chat list: its name, and beneath it the first line of its
// newest message (its description while it has none); on the right the time
// of that message and, when the chat has unread messages, their count in a
// badge, with the name in bold so the chat stands out.
class TChatItemDelegate : public TListItemDelegate {
    Q_OBJECT
public:
    using TSummaryOf = std::function<TChatSummary(const QString& chatID)>;

    TChatItemDelegate(TSummaryOf summaryOf, QObject* parent = nullptr);

    // The first line of a message, as the list shows it.
    static QString FirstLine(const QString& text);
    // The time of the newest message: the time alone today, else the date.
    static QString When(const QVariant& stored, const QDateTime& now);
    // The badge text: the count, "99+" above 99.
    static QString BadgeText(int unread);

    TChatSummary Summary(const QModelIndex& index) const;
    QString Detail(const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    TSummaryOf m_summaryOf;
};
