/*
 * Plays the service for registered clients on top of a BackendLink. The constructor seeds two
 * chats with a short history, takes over the link's OnInbound and, if configured, starts a chatter
 * timer. handle sends registrations to welcome and chat traffic to relay; relay checks a message
 * and hands it to post, which keeps the newest 20 per chat and routes the message to every
 * registered id. answer, scheduled after a message from anyone but the two demo participants,
 * shares m_lines with chatter, and that counter rotates their texts and picks the speaker.
 */
#include "DemoBackend.h"

#include "BackendLink.h"

#include <QStringList>

namespace telvora::server {

namespace {

// A newcomer sees this many recent messages of each chat.
constexpr int kHistoryKept = 20;
// Registered client ids kept; a client that left is simply not reached.
constexpr int kMaxRegistered = 1000;

const QString kAnna = QStringLiteral("DEMO\\anna");
const QString kBen = QStringLiteral("DEMO\\ben");

struct Info {
    const char* id;
    const char* caption;
    const char* text;
};

constexpr Info kInfos[] = {
    {"welcome", "Welcome to Telvora",
     "This is a local demo server. Open the chats tab to join the conversation."},
    {"maintenance", "Planned maintenance", "The service is down for updates on Sunday from 02:00 to 03:00."},
    {"tip", "Tip of the day", "Swipe left or right to move between infos, chats and the log."},
};

const QStringList kSeed = {
    QStringLiteral("Good morning, everyone!"),
    QStringLiteral("Morning, Anna. Did the new release arrive on your side?"),
    QStringLiteral("Yes, it installed itself overnight. The chat list loads much faster now."),
};

const QStringList kChatter = {
    QStringLiteral("Coffee break in five minutes, anyone?"),
    QStringLiteral("The maintenance window is confirmed for Sunday."),
    QStringLiteral("Has anyone seen the new info about the tip of the day?"),
    QStringLiteral("Back from lunch. What did I miss?"),
};

const QStringList kAnswers = {
    QStringLiteral("Welcome, %1! Nice to have you here."),
    QStringLiteral("Good point, %1."),
    QStringLiteral("Thanks, %1, I will look into it."),
    QStringLiteral("%1, you are coming through loud and clear."),
};

// The name a user goes by: the part after the domain.
QString shortName(const QString& username)
{
    // Example: "DEMO\\anna" gives "anna"; a name without a backslash is returned whole.
    const qsizetype slash = username.indexOf(QLatin1Char('\\'));
    return slash < 0 ? username : username.mid(slash + 1);
}

} // namespace

DemoBackend::DemoBackend(BackendLink& link, Timing timing, QObject* parent)
    : QObject(parent)
    , m_link(link)
    , m_timing(timing)
{
    m_chats = {
        {QStringLiteral("telvora/client/chat/lobby"), QStringLiteral("Lobby"), QStringLiteral("Everyone on this server")},
        {QStringLiteral("telvora/client/chat/help"), QStringLiteral("Help desk"), QStringLiteral("Questions about Telvora")},
    };
    const QString lobby = m_chats.front().topic;
    // The speaker alternates: Anna for i = 0 and 2, Ben for i = 1.
    for (int i = 0; i < kSeed.size(); ++i)
        m_history[lobby].append({lobby, kSeed[i], newGuid(), i % 2 ? kBen : kAnna});
    m_history[m_chats[1].topic].append(
        {m_chats[1].topic, QStringLiteral("Ask us anything here."), newGuid(), kBen});

    // This replaces any OnInbound handler set on the link before.
    m_link.OnInbound = [this](BackendLink&, const QString& clientId, const QString& topic, const QByteArray& payload) {
        handle(clientId, topic, payload);
    };
    // With an interval of 0 the timer never starts, so chatter never runs.
    if (m_timing.chatterIntervalMs > 0) {
        m_chatter.setInterval(m_timing.chatterIntervalMs);
        connect(&m_chatter, &QTimer::timeout, this, [this] { chatter(); });
        m_chatter.start();
    }
}

void DemoBackend::log(const QString& line)
{
    if (OnLog)
        OnLog(*this, line);
}

void DemoBackend::handle(const QString& clientId, const QString& topic, const QByteArray& payload)
{
    // The register topic must match exactly, while any topic containing the chat mark goes to
    // relay; everything else is dropped without a log line.
    if (topic == kRegisterTopic)
        welcome(clientId);
    else if (topic.contains(kChatTopicMark))
        relay(clientId, topic, payload);
}

void DemoBackend::welcome(const QString& clientId)
{
    log(QStringLiteral("registered %1").arg(clientId));
    // Past 1,000 ids a newcomer is still welcomed but misses later posts; a repeated registration
    // adds no second entry.
    if (m_registered.size() < kMaxRegistered)
        m_registered.insert(clientId);
    // Routes go out in this order: the infos, then the chat list, then each chat's history, oldest
    // first.
    for (const Info& info : kInfos)
        m_link.route(clientId, infoTopic(clientId),
                     infoPayload(QString::fromUtf8(info.id), QString::fromUtf8(info.caption), QString::fromUtf8(info.text)));
    m_link.route(clientId, chatsTopic(clientId), chatListPayload(m_chats));
    for (const ChatEntry& chat : std::as_const(m_chats))
        for (const ChatMessage& message : std::as_const(m_history[chat.topic]))
            m_link.route(clientId, chat.topic, chatMessagePayload(message));
}

void DemoBackend::relay(const QString& clientId, const QString& topic, const QByteArray& payload)
{
    const std::optional<ChatMessage> message = parseChatMessage(payload);
    // The chat must be one of m_chats; a payload that fails to parse counts as unknown.
    const bool known = message && std::any_of(m_chats.cbegin(), m_chats.cend(),
                                              [&](const ChatEntry& c) { return c.topic == message->topic; });
    // A client writes on "<chat topic>/<its client id>".
    if (!known || topic != message->topic + QLatin1Char('/') + clientId) {
        log(QStringLiteral("ignored from %1 on %2: %3").arg(clientId, topic, QString::fromUtf8(payload)));
        return;
    }
    log(QStringLiteral("%1 in %2: %3").arg(message->username, message->topic, message->text));
    post(*message);
    // Messages signed as Anna or Ben get no answer; the timer's lambda holds its own copy of the
    // message, since the local one is gone when the timer fires.
    if (message->username != kAnna && message->username != kBen)
        QTimer::singleShot(m_timing.answerDelayMs, this, [this, to = *message] { answer(to); });
}

void DemoBackend::post(const ChatMessage& message)
{
    QList<ChatMessage>& history = m_history[message.topic];
    history.append(message);
    // The oldest entries are removed until 20 remain, so a newcomer gets the latest 20.
    while (history.size() > kHistoryKept)
        history.removeFirst();
    const QByteArray payload = chatMessagePayload(message);
    // The sender is among the registered ids and gets its own message back.
    for (const QString& clientId : std::as_const(m_registered))
        m_link.route(clientId, message.topic, payload);
}

void DemoBackend::answer(const ChatMessage& to)
{
    // m_lines is advanced before the speaker is chosen: at 0 the first answer text is used and the
    // now odd count makes Anna speak; at 1 the second text goes with Ben.
    const QString text = kAnswers[m_lines++ % kAnswers.size()].arg(shortName(to.username));
    post({to.topic, text, newGuid(), m_lines % 2 ? kAnna : kBen});
}

void DemoBackend::chatter()
{
    // Nothing is said while nobody is registered, which also leaves m_lines unchanged.
    if (m_registered.isEmpty())
        return;
    const QString text = kChatter[m_lines++ % kChatter.size()];
    // The parity is reversed from answer: an odd count here makes Ben speak.
    post({m_chats.front().topic, text, newGuid(), m_lines % 2 ? kBen : kAnna});
}

} // namespace telvora::server
