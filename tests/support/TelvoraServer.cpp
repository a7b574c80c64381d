/*
 * Wraps a mosquitto broker, loaded with the route plugin, together with a backend link that the
 * test drives itself. The constructor builds broker options that name the plugin and the backend
 * account. start() writes a random password file once, starts the broker and then opens the
 * backend link, whose inbound callback appends each client publication to m_published. The send
 * helpers route payloads through that link, and the wait helpers scan m_published while processing
 * events. stop() and restart() drop the backend before touching the broker, and restart()
 * reconnects it afterwards.
 */
#include "support/TelvoraServer.h"

#include "RouteTopics.h"

#include <QFile>
#include <QTest>
#include <QUuid>

namespace telvora::test {

namespace {

// Converted once from the plugin's default, so the broker option and the settings from
// backendSettings() name the same user.
const QString kBackendUser = QString::fromUtf8(server::kDefaultBackendUser.data(), server::kDefaultBackendUser.size());

QString pluginPath()
{
    // The environment variable overrides the path fixed at build time; an empty value counts as
    // unset.
    const QByteArray custom = qgetenv("TELVORA_ROUTE_PLUGIN");
    return custom.isEmpty() ? QStringLiteral(TELVORA_ROUTE_PLUGIN) : QString::fromLocal8Bit(custom);
}

MosquittoBroker::Options brokerOptions()
{
    MosquittoBroker::Options options;
    options.pluginPath = pluginPath();
    // The second line names the same backend.pw that start() writes through the broker; %DIR% is
    // not a numbered marker, so arg() leaves it in place.
    options.extraConfig = {
        QStringLiteral("plugin_opt_%1 %2").arg(QString::fromUtf8(server::kOptBackendUser.data()), kBackendUser),
        QStringLiteral("plugin_opt_%1 %DIR%/backend.pw").arg(QString::fromUtf8(server::kOptBackendPasswordFile.data())),
    };
    return options;
}

} // namespace

TelvoraServer::TelvoraServer()
    : m_broker(brokerOptions())
{
}

TelvoraServer::~TelvoraServer()
{
    stop();
}

bool TelvoraServer::start()
{
    // The secret is made only on the first start, so a start after stop() reuses the file. Each
    // Id128 string has 32 hex digits, which gives 64 characters in all.
    if (m_password.isEmpty()) {
        // A fresh secret per server, readable by its owner only.
        m_password = QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128);
        m_passwordFile = m_broker.writeFile(QStringLiteral("backend.pw"), m_password.toUtf8() + '\n');
        if (m_passwordFile.isEmpty()) {
            m_error = QStringLiteral("cannot write the backend password file");
            return false;
        }
        QFile::setPermissions(m_passwordFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // The broker must be listening before connectBackend() can open its link.
    if (!m_broker.start()) {
        m_error = m_broker.errorString();
        return false;
    }
    return connectBackend();
}

void TelvoraServer::stop()
{
    // The backend goes first, so its connection closes while the broker is still up.
    m_backend.reset();
    m_broker.stop();
}

bool TelvoraServer::restart()
{
    m_backend.reset();
    if (!m_broker.restart()) {
        m_error = m_broker.errorString();
        return false;
    }
    return connectBackend();
}

server::BackendSettings TelvoraServer::backendSettings(const QString& clientIdSuffix) const
{
    server::BackendSettings settings;
    settings.host = host();
    settings.port = port();
    settings.user = kBackendUser;
    settings.password = m_password;
    // A suffix of "test" gives the backend user followed by "-test", so a second backend built
    // with another suffix gets a client id of its own.
    settings.clientId = kBackendUser + QLatin1Char('-') + clientIdSuffix;
    return settings;
}

bool TelvoraServer::connectBackend()
{
    m_backend = std::make_unique<server::BackendLink>(backendSettings(QStringLiteral("test")));
    m_backend->OnInbound = [this](server::BackendLink&, const QString& clientId, const QString& topic,
                                  const QByteArray& payload) { m_published.append({clientId, topic, payload}); };
    if (!m_backend->open()) {
        // The broker's log is appended for diagnosis. The link is reset, so sendTo() returns false
        // until a later start or restart succeeds.
        m_error = QStringLiteral("backend: %1\n%2").arg(m_backend->errorString(), m_broker.log());
        m_backend.reset();
        return false;
    }
    return true;
}

bool TelvoraServer::sendTo(const QString& clientId, const QString& topic, const QByteArray& payload, int qos)
{
    return m_backend && m_backend->route(clientId, topic, payload, qos);
}

bool TelvoraServer::sendInfo(const QString& clientId, const QString& id, const QString& caption, const QString& info)
{
    return sendTo(clientId, server::infoTopic(clientId), server::infoPayload(id, caption, info));
}

bool TelvoraServer::sendChatList(const QString& clientId, const QList<server::ChatEntry>& chats)
{
    return sendTo(clientId, server::chatsTopic(clientId), server::chatListPayload(chats));
}

bool TelvoraServer::sendChatMessage(const QString& clientId, const server::ChatMessage& message)
{
    return sendTo(clientId, message.topic, server::chatMessagePayload(message));
}

std::optional<TelvoraServer::Published> TelvoraServer::waitForPublished(
    const std::function<bool(const Published&)>& match, int timeoutMs)
{
    // seen survives between polls, so each entry is matched only once and the first match wins. It
    // starts at 0, so publications made before the call also count; clearPublished() first to wait
    // only for new ones.
    qsizetype seen = 0;
    std::optional<Published> found;
    (void)QTest::qWaitFor(
        [&] {
            for (; seen < m_published.size(); ++seen) {
                if (match(m_published[seen])) {
                    found = m_published[seen];
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

std::optional<QByteArray> TelvoraServer::waitForRegistration(const QString& clientId, int timeoutMs)
{
    const auto found = waitForPublished(
        [&](const Published& p) { return p.clientId == clientId && p.topic == server::kRegisterTopic; }, timeoutMs);
    if (!found)
        return std::nullopt;
    return found->payload;
}

} // namespace telvora::test
