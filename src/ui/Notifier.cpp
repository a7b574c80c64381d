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
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The body is plain text: services that read markup would take "<" for a tag.
    QString text = body;
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;")).replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    call << QStringLiteral("Ostrival telvora") << uint(0) << QString() << summary << text
         << QStringList{QStringLiteral("default"), QString()} << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    const TTarget target{chatID, accountID};
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, target] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            qCDebug(lcNotify).noquote() << "no notification:" << reply.error().message();
            return;
        }
        m_open.insert(reply.value(), target);
    });
}

void TNotifier::actionInvoked(uint id, const QString& action)
{
    Q_UNUSED(action)
    // Any action of ours opens the chat; we offer only the default one.
    const auto it = m_open.constFind(id);
    if (it == m_open.constEnd())
        return;
    const TTarget target = *it;
    m_open.remove(id);
    emit activated(target.ChatID, target.AccountID);
}

void TNotifier::notificationClosed(uint id, uint /*reason*/)
{
    m_open.remove(id);
}
