#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class TChatActivity;
class TMemTable;

// The unread messages of the chats in the list, kept as a running count: a
// list row or a chat's summary changes it by its own share, so filing a list
// of n chats costs n steps, not n steps per row.
class TUnreadTotal : public QObject {
    Q_OBJECT
public:
    TUnreadTotal(TMemTable& chats, TChatActivity& activity, QObject* parent = nullptr);
    int Total() const { return m_total; }

signals:
    void changed(int total);

private:
    void recount();
    void listed(int first, int last);
    void unlisted(int first, int last);
    void summaryChanged(const QString& chatID);
    QString idAt(int row) const;
    void set(int total);

    TMemTable& m_chats;
    TChatActivity& m_activity;
    // Each listed chat's rows and the unread count it adds.
    struct TShare {
        int Rows = 0;
        int Unread = 0;
    };
    QHash<QString, TShare> m_shares;
    int m_total = 0;
};
