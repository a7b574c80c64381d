#include "core/UnreadTotal.h"

#include "core/ChatActivity.h"
#include "core/MemTable.h"

TUnreadTotal::TUnreadTotal(TMemTable& chats, TChatActivity& activity, QObject* parent)
    : QObject(parent)
    , m_chats(chats)
    , m_activity(activity)
{
    connect(&m_chats, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { listed(first, last); });
    connect(&m_chats, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { unlisted(first, last); });
    connect(&m_chats, &QAbstractItemModel::modelReset, this, &TUnreadTotal::recount);
    connect(&m_activity, &TChatActivity::changed, this, &TUnreadTotal::summaryChanged);
    recount();
}

QString TUnreadTotal::idAt(int row) const
{
    return m_chats.Value(row, QStringLiteral("id")).toString();
}

void TUnreadTotal::set(int total)
{
    if (total == m_total)
        return;
    m_total = total;
    emit changed(total);
}

void TUnreadTotal::recount()
{
    m_shares.clear();
    int total = 0;
    for (int row = 0; row < m_chats.RecordCount(); ++row) {
        TShare& share = m_shares[idAt(row)];
        if (share.Rows++ == 0)
            share.Unread = m_activity.Summary(idAt(row)).Unread;
        total += share.Unread;
    }
    set(total);
}

void TUnreadTotal::listed(int first, int last)
{
    int total = m_total;
    for (int row = first; row <= last; ++row) {
        const QString id = idAt(row);
        TShare& share = m_shares[id];
        if (share.Rows++ == 0)
            share.Unread = m_activity.Summary(id).Unread;
        total += share.Unread;
    }
    set(total);
}

void TUnreadTotal::unlisted(int first, int last)
{
    int total = m_total;
    for (int row = first; row <= last; ++row) {
        const auto it = m_shares.find(idAt(row));
        if (it == m_shares.end())
            continue;
        total -= it->Unread;
        if (--it->Rows == 0)
            m_shares.erase(it);
    }
    set(total);
}

void TUnreadTotal::summaryChanged(const QString& chatID)
{
    const auto it = m_shares.find(chatID);
    if (it == m_shares.end())
        return; // not in the list: it does not count
    const int unread = m_activity.Summary(chatID).Unread;
    const int total = m_total + (unread - it->Unread) * it->Rows;
    it->Unread = unread;
    set(total);
}
