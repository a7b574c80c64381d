#include "ui/Notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotify, "telvora.notify")

const QString TNotifier::kService = QStringLiteral("org.freedesktop.Notifications");
const QString TNotifier::kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString TNotifier::kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString TNotifier::kDesktopEntry = QStringLiteral(TELVORA_APP_ID);
const QString TNotifier::kIconName = QStringLiteral(TELVORA_ICON_NAME);

TNotifier::TNotifier(QObject* parent)
    : QObject(parent)
{
}

void TNotifier::Show(const QString& summary, const QString& body, const QString& chatID, const QString& accountID)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    if (!m_listening) {
        // The service's signals reach every client; the ids tell ours apart.
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
        m_listening = true;
    }
    TChatNote& note = m_chats[chatID];
    if (note.Withdrawn) {
        // Read since: the count starts again.
        note.Withdrawn = false;
        note.Messages = 0;
    }
    note.AccountID = accountID;
    note.Summary = summary;
    note.Body = body;
    ++note.Messages;
    if (note.Calling) {
        note.Changed = true;
        return;
    }
    call(chatID);
}

void TNotifier::call(const QString& chatID)
{
    TChatNote& note = m_chats[chatID];
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The body is plain text: services that read markup would take "<" for a tag.
    QString text = note.Body;
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;")).replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    const QString summary =
        note.Messages > 1 ? note.Summary + QStringLiteral(" (") + QString::number(note.Messages) + QLatin1Char(')')
                          : note.Summary;
    // The desktop file's name lets the desktop group them under the program and
    // show its icon; the category says what kind of news it is.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), kDesktopEntry},
                            {QStringLiteral("category"), QStringLiteral("im.received")}};
    message << QStringLiteral("Ostrival telvora") << note.Id << kIconName << summary << text
         << QStringList{QStringLiteral("default"), QString()} << hints << int(-1);
    note.Calling = true;
    note.Changed = false;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, chatID] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        const auto it = m_chats.find(chatID);
        if (it == m_chats.end())
            return;
        it->Calling = false;
        if (reply.isError()) {
            qCDebug(lcNotify).noquote() << "no notification:" << reply.error().message();
            // A notification already shown stays as it was, and so does what its click opens.
            if (it->Id == 0)
                m_chats.erase(it);
            else
                it->Changed = false;
            return;
        }
        if (it->Withdrawn) {
            m_shown.remove(it->Id);
            m_chats.erase(it);
            close(reply.value());
            return;
        }
        // A replaced notification keeps its id; one closed meanwhile comes back with a new one.
        if (it->Id != reply.value()) {
            m_shown.remove(it->Id);
            it->Id = reply.value();
        }
        m_shown.insert(it->Id, chatID);
        if (it->Changed)
            call(chatID);
    });
}

void TNotifier::Withdraw(const QString& chatID)
{
    const auto it = m_chats.find(chatID);
    if (it == m_chats.end())
        return;
    if (it->Calling) {
        // The service has not answered yet: what it shows is closed when it does.
        it->Withdrawn = true;
        it->Changed = false;
        return;
    }
    const uint id = it->Id;
    m_chats.erase(it);
    m_shown.remove(id);
    close(id);
}

void TNotifier::close(uint id)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    message << id;
    QDBusConnection::sessionBus().asyncCall(message);
}

void TNotifier::forget(uint id)
{
    const QString chatID = m_shown.take(id);
    const auto it = m_chats.find(chatID);
    if (it == m_chats.end() || it->Id != id)
        return;
    if (it->Calling) {
        // The call on its way makes a new notification; it stands for what came since.
        it->Id = 0;
        it->Messages = 1;
    } else {
        m_chats.erase(it);
    }
}

void TNotifier::actionInvoked(uint id, const QString& action)
{
    Q_UNUSED(action)
    // Any action of ours opens the chat; we offer only the default one.
    const auto shown = m_shown.constFind(id);
    if (shown == m_shown.constEnd())
        return;
    const QString chatID = *shown;
    const QString accountID = m_chats.value(chatID).AccountID;
    forget(id);
    emit activated(chatID, accountID);
}

void TNotifier::notificationClosed(uint id, uint /*reason*/)
{
    forget(id);
}
