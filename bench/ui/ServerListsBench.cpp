// Lists a server decides the size of, filed by the whole window (offscreen,
// the chat list on screen) from a fake client:
//  - a chat list of 10,000 chats, and the chat message that follows it, until
//    that message is stored and acknowledged;
//  - 5,000 messages, each to a chat of its own, against 5,000 to one chat in
//    the same run: the ratio of their times and the memory each adds.
//
//   QT_QPA_PLATFORM=offscreen server_lists_bench [chats] [messages]
#include "core/FakeMqttClient.h"
#include "store/TableCursor.h"
#include "ui/MainTabControl.h"
#include "ui/TelvoraForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>
#include <functional>

namespace {

// Reads the resident set size in kB from the VmRSS line, e.g. "VmRSS:   51234 kB" gives 51234.
// Where the file cannot be opened or lacks the line it gives 0, and so does the difference of two
// such readings.
long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Runs the event loop until `done`, at most 120 s.
bool runUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    // Events are handled in slices of at most 5 ms so that done is checked often; the final call
    // to done() counts a condition met during the last slice.
    while (!done() && clock.elapsed() < 120'000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

QString chatMessage(const QString& topic, int i)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("topic"), topic},
                                  {QStringLiteral("text"), QStringLiteral("message %1").arg(i)},
                                  {QStringLiteral("guid"), QUuid::createUuid().toString(QUuid::WithBraces).toUpper()},
                                  {QStringLiteral("username"), QStringLiteral("bob")}})
            .toJson(QJsonDocument::Compact));
}

} // namespace

int main(int argc, char** argv)
{
    // These variables are set before QApplication is built, since the platform plugin is chosen
    // when it is constructed. Files kept under the home or documents folders land in the temporary
    // directory, removed when home goes out of scope, and no session bus is reached.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toUtf8());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/telvora-bench-bus");
    QApplication app(argc, argv);
    // A non-numeric argument becomes 0 through toInt, which gives an empty chat list or floods of
    // no messages.
    const int chats = argc > 1 ? QByteArray(argv[1]).toInt() : 10'000;
    const int messages = argc > 2 ? QByteArray(argv[2]).toInt() : 5'000;

    TtelvoraForm form(nullptr, QLocale(QLocale::English, QLocale::UnitedStates));
    // The factory is set before FormCreate and before the server record is posted, since the
    // static_cast below assumes the client found for the account is a FakeMqttClient.
    form.Core().SetMqttClientFactory([] { return std::make_unique<FakeMqttClient>(); });
    form.FormCreate();
    form.show();
    runUntil([&] { return form.StartFinished(); });
    TTableCursor& servers = form.Core().FDServers();
    // A server record is inserted and posted, and the connection is then looked up by that
    // record's id.
    servers.Insert();
    servers.SetFieldByName(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    servers.SetFieldByName(QStringLiteral("port"), 1883);
    servers.SetFieldByName(QStringLiteral("username"), QStringLiteral("ann"));
    servers.Post();
    const QString account = servers.FieldByName(QStringLiteral("id")).toString();
    auto* client = static_cast<FakeMqttClient*>(form.Core().Mqtts()->Find(account));
    if (!client) {
        std::fprintf(stderr, "no client\n");
        return 1;
    }
    client->goOnline();
    // The chats tab is made active so that the chat list is laid out and painted, not only stored.
    form.MainTabControl()->SetActiveTab(form.ChatsTab());
    const QString chatTopic = QStringLiteral("x/telvora/client/chat/y");

    // A chat list, then the next message until it is acknowledged.
    QJsonArray list;
    for (int i = 0; i < chats; ++i)
        list.append(QJsonObject{{QStringLiteral("topic"), QStringLiteral("room%1").arg(i)},
                                {QStringLiteral("name"), QStringLiteral("Room %1").arg(i)},
                                {QStringLiteral("description"), QStringLiteral("about room %1").arg(i)}});
    // The list payload is indented JSON, unlike the compact chat messages.
    const QString listPayload = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("chats"), list}}).toJson());
    QElapsedTimer clock;
    // The clock starts before either delivery, so listMs covers filing the list, handling the
    // message that follows it and the paint forced by grab().
    clock.start();
    client->deliverDeferred(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/chats"), listPayload,
                            QStringLiteral("list"));
    client->deliverDeferred(chatTopic, chatMessage(QStringLiteral("room0"), 0), QStringLiteral("answer"));
    // The message is queued after the list, so its acknowledgement marks the point past the list's
    // handling as well.
    const bool answered = runUntil([&] { return client->acked.contains(QStringLiteral("answer")); });
    form.grab();
    const qint64 listMs = clock.elapsed();
    std::printf("chat list of %d chats filed and the next message acknowledged: %lld ms%s (rows %d)\n", chats,
                qint64(listMs), answered ? "" : " (not acknowledged)", form.Core().FDMemChats().RecordCount());

    // Many chats against one, in the same run.
    const auto flood = [&](const char* name, const std::function<QString(int)>& topicOf) {
        // Acknowledgements from earlier runs are cleared so that the size check below counts only
        // this run's messages.
        client->acked.clear();
        const long before = rssKb();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < messages; ++i) {
            client->deliverDeferred(chatTopic, chatMessage(topicOf(i), i), QString());
            // Pending events run after every 64th delivery (i = 63, 127, ...), so delivery and
            // handling interleave instead of all messages piling up first.
            if (i % 64 == 63)
                QApplication::processEvents();
        }
        const bool all = runUntil([&] { return client->acked.size() == messages; });
        const qint64 ms = t.elapsed();
        // RSS is read after the acknowledgements; the difference can be negative when memory was
        // given back.
        const long after = rssKb();
        std::printf("%d messages to %s: %lld ms%s, RSS +%ld kB (%ld -> %ld)\n", messages, name, qint64(ms),
                    all ? "" : " (not all acknowledged)", after - before, before, after);
        return ms;
    };
    // The one-chat run goes first and uses room0, which the list above created; the second run
    // names a new topic per message: new0, new1 and so on.
    const qint64 one = flood("one chat", [](int) { return QStringLiteral("room0"); });
    const qint64 many = flood("a chat each", [](int i) { return QStringLiteral("new%1").arg(i); });
    // Example: 400 ms for one chat and 1,200 ms for a chat each print 3.00; a one-chat time of 0
    // ms prints 0.00 instead of dividing by zero.
    std::printf("a chat each / one chat: %.2f\n", one > 0 ? double(many) / double(one) : 0.0);
    return 0;
}
