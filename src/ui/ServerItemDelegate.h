#pragma once

#include "ui/ListItemDelegate.h"

class TAccountHealth;

// A SERVERS row: host with the user name beneath, as every list item, and a
// third line with the account's connection state beside a coloured dot.
class TServerItemDelegate : public TListItemDelegate {
    Q_OBJECT
public:
    TServerItemDelegate(TAccountHealth& health, QObject* parent = nullptr);

    static constexpr int kStateHeight = 22;

    // The state line of the row's account, as drawn.
    QString StateText(const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The whole state line as the row's tooltip: a narrow window cuts it.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    TAccountHealth& m_health;
};
