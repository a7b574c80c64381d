#include "core/ChatActivity.h"

#include "base/Error.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcActivity, "telvora.activity")

namespace {
const QString kNotifications = QStringLiteral("notifications");
const QString kKeepInTray = QStringLiteral("keep_in_tray");
}

TChatActivity::TChatActivity(QObject* parent)
    : QObject(parent)
{
}

void TChatActivity::Open(const QString& connectionName)
{
    TLocalState state(connectionName);
    state.Open();
    m_state.emplace(std::move(state));
    m_cache.clear();
    m_withHistory.reset();
    m_notifications.reset();
}

TChatSummary TChatActivity::Summary(const QString& chatID)
{
    if (!m_state)
        return {};
    auto it = m_cache.constFind(chatID);
    if (it != m_cache.constEnd())
        return *it;
    // The list paints through here: a database that cannot answer gives an
    // empty summary (and a line on stderr), never an exception in a paint.
    try {
        if (!m_withHistory)
            m_withHistory = m_state->ChatsWithHistory();
        if (!m_withHistory->contains(chatID))
            return {};
        const TChatSummary summary = m_state->Summary(chatID);
        m_cache.insert(chatID, summary);
        return summary;
    } catch (const telvora::Error& error) {
        qCWarning(lcActivity).noquote() << "chat summary:" << error.message();
        return {};
    }
}

qint64 TChatActivity::FirstUnread(const QString& chatID)
{
    // The held count answers most opens without asking the file.
    if (!m_state || Summary(chatID).Unread == 0)
        return 0;
    try {
        return m_state->FirstUnread(chatID);
    } catch (const telvora::Error& error) {
        qCWarning(lcActivity).noquote() << "first unread message:" << error.message();
        return 0;
    }
}

void TChatActivity::SetShownChat(const QString& chatID)
{
    m_shown = chatID;
    if (!chatID.isEmpty())
        MarkRead(chatID);
}

void TChatActivity::Stored(const QString& chatID, const THistoryRow& row)
{
    if (m_withHistory)
        m_withHistory->insert(chatID);
    const auto it = m_cache.find(chatID);
    if (it != m_cache.end() && row.Id > it->LastId) {
        if (!row.Outgoing)
            ++it->Unread;
        it->LastId = row.Id;
        it->LastText = row.Text;
        it->LastDateTime = row.DateTime;
        it->LastOutgoing = row.Outgoing;
    } else if (it != m_cache.end() && row.Id <= 0) {
        m_cache.erase(it);
    }
    if (chatID == m_shown)
        MarkRead(chatID);
    else
        emit changed(chatID);
}

void TChatActivity::MarkRead(const QString& chatID)
{
    if (!m_state)
        return;
    const TChatSummary summary = Summary(chatID);
    if (summary.Unread == 0)
        return;
    // A read mark that cannot be written costs a badge, never a message: the
    // chat just stays unread.
    try {
        m_state->MarkRead(chatID, summary.LastId);
    } catch (const telvora::Error& error) {
        qCWarning(lcActivity).noquote() << "read mark:" << error.message();
        return;
    }
    m_cache.remove(chatID);
    emit changed(chatID);
}

bool TChatActivity::NotificationsEnabled()
{
    if (!m_state)
        return true;
    if (m_notifications)
        return *m_notifications;
    try {
        m_notifications = m_state->Setting(kNotifications, QStringLiteral("1")) != QLatin1String("0");
        return *m_notifications;
    } catch (const telvora::Error& error) {
        qCWarning(lcActivity).noquote() << "settings:" << error.message();
        return true;
    }
}

QString TChatActivity::Setting(const QString& name, const QString& fallback)
{
    if (!m_state)
        return fallback;
    try {
        return m_state->Setting(name, fallback);
    } catch (const telvora::Error& error) {
        qCWarning(lcActivity).noquote() << "settings:" << error.message();
        return fallback;
    }
}

void TChatActivity::SetSetting(const QString& name, const QString& value)
{
    if (m_state)
        m_state->SetSetting(name, value);
}

void TChatActivity::SetNotificationsEnabled(bool enabled)
{
    if (!m_state)
        return;
    m_notifications.reset(); // a failed write leaves the file to say
    m_state->SetSetting(kNotifications, enabled ? QStringLiteral("1") : QStringLiteral("0"));
    m_notifications = enabled;
}

bool TChatActivity::KeepInTray()
{
    if (!m_state)
        return false;
    if (m_keepInTray)
        return *m_keepInTray;
    try {
        m_keepInTray = m_state->Setting(kKeepInTray, QStringLiteral("0")) == QLatin1String("1");
        return *m_keepInTray;
    } catch (const telvora::Error& error) {
        // Unreadable: closing quits, as it always did.
        qCWarning(lcActivity).noquote() << "settings:" << error.message();
        return false;
    }
}

void TChatActivity::SetKeepInTray(bool on)
{
    if (!m_state)
        return;
    m_keepInTray.reset();
    m_state->SetSetting(kKeepInTray, on ? QStringLiteral("1") : QStringLiteral("0"));
    m_keepInTray = on;
}
