// Desktop notifications against a notification service of the test's own, on
// a private session bus that this program starts and stops.
#include "UiFixture.h"

#include "core/ChatActivity.h"
#include "support/ChildProcess.h"
#include "ui/FrChat.h"
#include "ui/FrChats.h"
#include "ui/FrInfo.h"
#include "ui/FrLog.h"
#include "ui/FrSearch.h"
#include "ui/PlainText.h"
#include "ui/Notifier.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QListWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextLayout>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a desktop's notification service does, as far as the client uses it:
// Notify returns an id; the test plays the user's click.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct TShown {
        QString App, Icon, Summary, Body;
        QStringList Actions;
        QVariantMap Hints;
        uint Replaces = 0, Id = 0;
    };
    QList<TShown> shown;
    QList<uint> closed;
    QDBusConnection* bus = nullptr;

    void click(uint id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(TNotifier::kPath, TNotifier::kInterface, QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        bus->send(signal);
    }

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int /*timeout*/)
    {
        // A notification still shown is replaced and keeps its id.
        const bool open = replaces != 0 && !closed.contains(replaces);
        shown.append({app, icon, summary, body, actions, hints, replaces, open ? replaces : uint(101 + shown.size())});
        return shown.last().Id;
    }
    void CloseNotification(uint id)
    {
        closed.append(id);
        QDBusMessage signal =
            QDBusMessage::createSignal(TNotifier::kPath, TNotifier::kInterface, QStringLiteral("NotificationClosed"));
        signal << id << uint(3);
        bus->send(signal);
    }
};

// A session bus for this program: started once, stopped at the end. Its
// configuration names no service folders, so nothing installed on the machine
// (a keyring, a real notification daemon) is started on demand behind the test.
class PrivateBus {
public:
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=");
        file.write(m_dir.path().toUtf8());
        file.write("</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        telvora::test::endWithTestProgram(m_process);
        m_process.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                         QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
        if (!m_process.waitForStarted(5000))
            return false;
        const QDeadlineTimer deadline(5000);
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        address = QString::fromUtf8(m_process.readLine()).trimmed();
        return !address.isEmpty();
    }
    ~PrivateBus()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QString address;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

PrivateBus* theBus = nullptr;

class Notifications : public UiFixture {
protected:
    static void SetUpTestSuite()
    {
        theBus = new PrivateBus;
        ASSERT_TRUE(theBus->start()) << "dbus-daemon";
        // Before anything of Qt opens the session bus: the program's connection goes to this one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", theBus->address.toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete theBus;
        theBus = nullptr;
    }
    void SetUp() override
    {
        UiFixture::SetUp();
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        account = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("ann"));
        activate(form->ChatsTab());
        // The chats this server offers.
        deliver(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/chats"),
                QStringLiteral(R"({"chats":[{"topic":"lobby","name":"Lobby","description":"d"},)"
                               R"({"topic":"quiet","name":"Quiet","description":"d"}]})"));
    }
    void TearDown() override
    {
        UiFixture::TearDown();
        // The next test starts without a service unless it starts one.
        if (serviceBus) {
            serviceBus->unregisterService(TNotifier::kService);
            serviceBus.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("notification-service"));
        }
        service.reset();
    }
    // Starts the service on a connection of its own; false when the name is taken.
    void startService()
    {
        serviceBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(theBus->address, QStringLiteral("notification-service")));
        ASSERT_TRUE(serviceBus->isConnected());
        service = std::make_unique<FakeNotifications>();
        service->bus = serviceBus.get();
        ASSERT_TRUE(serviceBus->registerObject(TNotifier::kPath, service.get(), QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(serviceBus->registerService(TNotifier::kService));
    }
    void deliver(const QString& topic, const QString& payload)
    {
        auto* client = static_cast<FakeMqttClient*>(core().Mqtts()->Find(account));
        ASSERT_NE(client, nullptr);
        client->deliver(topic, payload);
    }
    void say(const QString& room, const QString& text, const QString& user = QStringLiteral("bob"))
    {
        const QJsonObject o{{QStringLiteral("topic"), room}, {QStringLiteral("text"), text},
                            {QStringLiteral("guid"), QUuid::createUuid().toString()}, {QStringLiteral("username"), user}};
        deliver(QStringLiteral("x/telvora/client/chat/y"), QString::fromUtf8(QJsonDocument(o).toJson()));
    }
    // Lets the bus carry calls and replies until `done` or a bounded time is up.
    static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }

    QString chat(const char* room) const { return QString::fromLatin1(room) + QLatin1Char(':') + account; }

    QString account;
    std::unique_ptr<QDBusConnection> serviceBus;
    std::unique_ptr<FakeNotifications> service;
};

} // namespace

// A message for a chat that is not open: the service shows who wrote where and
// the first line; the click brings the window up with that conversation open.
TEST_F(Notifications, aMessageForAChatNotOpenIsShownAndItsClickOpensTheChat)
{
    startService();
    say(QStringLiteral("lobby"), QStringLiteral("\nhello <there>\nsecond line"));
    ASSERT_TRUE(waitFor([&] { return service->shown.size() == 1 && form->Notifier()->Pending() == 1; }));
    EXPECT_EQ(service->shown[0].App, QStringLiteral("Ostrival telvora"));
    EXPECT_TRUE(service->shown[0].Summary.startsWith(QStringLiteral("Lobby"))) << qPrintable(service->shown[0].Summary);
    EXPECT_EQ(service->shown[0].Body, QStringLiteral("bob: hello &lt;there&gt;"));
    EXPECT_TRUE(service->shown[0].Actions.contains(QStringLiteral("default")));
    // The desktop shows the program's icon and groups it under the installed desktop entry.
    EXPECT_EQ(service->shown[0].Icon, QStringLiteral(TELVORA_ICON_NAME));
    EXPECT_EQ(service->shown[0].Hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral(TELVORA_APP_ID));
    EXPECT_FALSE(QStringLiteral(TELVORA_APP_ID).endsWith(QStringLiteral(".desktop"))) << "the base name";
    EXPECT_EQ(service->shown[0].Hints.value(QStringLiteral("category")).toString(), QStringLiteral("im.received"));

    form->showMinimized();
    service->click(101);
    ASSERT_TRUE(waitFor([&] { return activeTab() == QStringLiteral("ChatTab"); }));
    EXPECT_FALSE(form->isMinimized());
    TFrChat* frame = form->findChild<TFrChat*>();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->Conversation()->ChatID, chat("lobby"));
    EXPECT_EQ(core().Activity().Summary(chat("lobby")).Unread, 0) << "shown means read";
    EXPECT_EQ(form->Notifier()->Pending(), 0);

    // A click on a notification of another chat while one is open: that one opens.
    say(QStringLiteral("quiet"), QStringLiteral("psst"));
    ASSERT_TRUE(waitFor([&] { return form->Notifier()->Pending() == 1; }));
    service->click(102);
    ASSERT_TRUE(waitFor([&] {
        const auto frames = form->findChildren<TFrChat*>();
        return std::any_of(frames.begin(), frames.end(), [&](TFrChat* f) {
            return f->isVisible() && f->Conversation() && f->Conversation()->ChatID == chat("quiet");
        });
    }));
    EXPECT_EQ(activeTab(), QStringLiteral("ChatTab"));
    const auto frames = form->findChildren<TFrChat*>();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](TFrChat* f) { return f->isVisible(); }), 1);
}

// The open chat of the active window raises nothing; the switch turns them
// all off and is kept in the database.
TEST_F(Notifications, theOpenChatOfTheActiveWindowAndTheSwitchKeepThemQuiet)
{
    startService();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    form->OpenChatByID(chat("lobby"), account);
    ASSERT_EQ(activeTab(), QStringLiteral("ChatTab"));
    say(QStringLiteral("lobby"), QStringLiteral("you see this anyway"));
    say(QStringLiteral("quiet"), QStringLiteral("elsewhere"));
    ASSERT_TRUE(waitFor([&] { return service->shown.size() == 1; }));
    EXPECT_EQ(service->shown[0].Body, QStringLiteral("bob: elsewhere"));

    activate(form->ChatsTab());
    QCheckBox* box = form->FrChats()->cbNotify();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isChecked());
    box->click();
    say(QStringLiteral("quiet"), QStringLiteral("not shown"));
    EXPECT_FALSE(core().Activity().NotificationsEnabled());
    ASSERT_TRUE(waitFor([&] { return core().Activity().Summary(chat("quiet")).Unread == 2; })) << "the message is handled";
    // Switched on again, a message behind it comes through: had the one before
    // been shown, it would have come first.
    box->click();
    say(QStringLiteral("quiet"), QStringLiteral("sentinel"));
    ASSERT_TRUE(waitFor([&] { return service->shown.last().Body == QStringLiteral("bob: sentinel"); }));
    EXPECT_EQ(service->shown.size(), 2);
    for (const auto& s : std::as_const(service->shown))
        EXPECT_NE(s.Body, QStringLiteral("bob: not shown"));
}

// A burst into one chat is one notification, replaced with the newest message
// and its count, not one call per message; reading the chat takes it away.
TEST_F(Notifications, aBurstIntoOneChatIsOneNotificationThatReadingTakesAway)
{
    startService();
    constexpr int kBurst = 40;
    for (int i = 1; i <= kBurst; ++i)
        say(QStringLiteral("lobby"), QStringLiteral("message %1").arg(i));
    say(QStringLiteral("quiet"), QStringLiteral("elsewhere"));
    ASSERT_TRUE(waitFor([&] {
        return form->Notifier()->Pending() == 2 && !service->shown.isEmpty() &&
               service->shown.last().Body == QStringLiteral("bob: message %1").arg(kBurst);
    }));
    QList<FakeNotifications::TShown> lobby;
    for (const auto& s : service->shown)
        if (s.Summary.startsWith(QStringLiteral("Lobby")))
            lobby.append(s);
    ASSERT_FALSE(lobby.isEmpty());
    EXPECT_LT(lobby.size(), kBurst / 4) << "one call per message";
    // The chat's name as the list shows it; each replacement carries the count so far.
    const QString title = QStringLiteral("Lobby 127.0.0.1:1883(ann)");
    EXPECT_EQ(lobby.first().Summary, title);
    EXPECT_EQ(lobby.first().Replaces, 0u);
    int counted = 1;
    for (qsizetype i = 1; i < lobby.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lobby[i].Replaces, lobby.first().Id);
        ASSERT_TRUE(lobby[i].Summary.startsWith(title + QStringLiteral(" ("))) << qPrintable(lobby[i].Summary);
        const int count = lobby[i].Summary.mid(title.size() + 2).chopped(1).toInt();
        EXPECT_GT(count, counted) << "the count only grows";
        counted = count;
    }
    EXPECT_EQ(lobby.last().Summary, title + QStringLiteral(" (%1)").arg(kBurst));
    // The other chat's message is a notification of its own, replacing none.
    ASSERT_EQ(service->shown.size() - lobby.size(), 1);
    const auto quiet = std::find_if(service->shown.begin(), service->shown.end(),
                                    [](const auto& s) { return s.Summary.startsWith(QStringLiteral("Quiet")); });
    ASSERT_NE(quiet, service->shown.end());
    EXPECT_EQ(quiet->Summary, QStringLiteral("Quiet 127.0.0.1:1883(ann)"));
    EXPECT_EQ(quiet->Body, QStringLiteral("bob: elsewhere"));
    EXPECT_EQ(quiet->Replaces, 0u);
    EXPECT_NE(quiet->Id, lobby.first().Id);

    form->OpenChatByID(chat("lobby"), account);
    ASSERT_TRUE(waitFor([&] { return form->Notifier()->Pending() == 1 && !service->closed.isEmpty(); }));
    EXPECT_EQ(service->closed, QList<uint>{lobby.first().Id});

    // The next message after reading counts from one again, in a new notification.
    form->OpenChatByID(chat("quiet"), account);
    say(QStringLiteral("lobby"), QStringLiteral("later"));
    ASSERT_TRUE(waitFor([&] { return service->shown.last().Body == QStringLiteral("bob: later"); }));
    EXPECT_EQ(service->shown.last().Replaces, 0u);
    EXPECT_EQ(service->shown.last().Summary, lobby.first().Summary);
}

// No service on the bus: the call fails quietly and nothing else changes.
TEST_F(Notifications, withoutAServiceNothingFails)
{
    say(QStringLiteral("lobby"), QStringLiteral("into the void"));
    ASSERT_TRUE(waitFor([&] { return core().Activity().Summary(chat("lobby")).Unread == 1; }));
    // A call of our own on the same connection, answered after the notification's
    // failure; then that failure's answer is handled too.
    const QDBusMessage sentinel = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("GetId")));
    ASSERT_EQ(sentinel.type(), QDBusMessage::ReplyMessage) << qPrintable(sentinel.errorMessage());
    QCoreApplication::processEvents();
    EXPECT_EQ(form->Notifier()->Pending(), 0);
    EXPECT_EQ(core().Activity().Summary(chat("lobby")).Unread, 1);
    EXPECT_NE(activeTab(), QStringLiteral("ChatTab"));
}

namespace {

// Whether the characters [from, to) of a line are shown in their logical
// order, left to right: an override in a text before them would reverse them.
bool readsLeftToRight(const QString& line, qsizetype from, qsizetype to)
{
    QTextLayout layout(line);
    layout.beginLayout();
    QTextLine row = layout.createLine();
    row.setLineWidth(1e6);
    layout.endLayout();
    for (qsizetype i = from; i + 1 < to; ++i)
        if (row.cursorToX(int(i)) >= row.cursorToX(int(i + 1)))
            return false;
    return true;
}

// Someone opening the FIFO to read it, seen from a thread that tries to open it
// for writing (which succeeds only while a reader holds it); what it writes and
// its close let such a reader go on.
class FifoWatch {
public:
    explicit FifoWatch(const QByteArray& path)
        : m_thread([this, path] {
            for (int round = 0; round < 60'000 && !m_stop; ++round) {
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_opened = true;
                    [[maybe_unused]] const auto wrote = ::write(fd, "x", 1);
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        })
    {
    }
    ~FifoWatch() { Stop(); }
    bool Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_opened;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};

} // namespace

// What a server sends is text wherever it shows: a name that names a file in an
// image tag is never read, tags stay literal, an override in it does not turn
// the program's own words around it, and a very long name does not widen the window.
TEST_F(Notifications, serverTextIsPlainTextEverywhereItShows)
{
    startService();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    FifoWatch watch(fifo);

    const QString image = QStringLiteral("<img src=\"%1\">x").arg(QString::fromLocal8Bit(fifo));
    const QString tags = QStringLiteral("<b>bold</b> <a href=\"http://127.0.0.1/\">link</a> &lt;x&gt;");
    const QString reversing = QString(QChar(0x202E)) + QStringLiteral("evil");
    const QString longName = QString(10'000, QLatin1Char('W'));
    const QList<QString> hostile{image, tags, reversing, longName};
    const int width = form->width();
    const int listed = core().FDMemChats().RecordCount();

    QJsonArray offered;
    for (int i = 0; i < hostile.size(); ++i)
        offered.append(QJsonObject{{QStringLiteral("topic"), QStringLiteral("h%1").arg(i)},
                                   {QStringLiteral("name"), hostile[i]},
                                   {QStringLiteral("description"), hostile[i]}});
    deliver(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/chats"),
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("chats"), offered}}).toJson()));
    deliver(QStringLiteral("$Q/telvora/client/mqtt/") + account + QStringLiteral("/info"),
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("1")},
                                                        {QStringLiteral("info"), image + tags},
                                                        {QStringLiteral("caption"), image}})
                                  .toJson()));
    for (int i = 0; i < hostile.size(); ++i)
        say(QStringLiteral("h%1").arg(i), hostile[i] + QStringLiteral(" needle"), hostile[i]);
    ASSERT_TRUE(waitFor([&] { return service->shown.size() >= hostile.size(); }));

    // Every screen painted with all of it: the lists, each conversation, the info, the log, search.
    const QString suffix = QStringLiteral(" 127.0.0.1:1883(ann) ");
    activate(form->InfoTab());
    form->grab();
    TInfoView* info = form->FrInfo()->OpenInfo(form->FrInfo()->ListView1()->model()->index(0, 0));
    ASSERT_NE(info, nullptr);
    info->grab();
    EXPECT_EQ(info->findChild<QTextBrowser*>(QStringLiteral("InfoText"))->toPlainText(), image + tags);
    info->close();
    activate(form->ChatsTab());
    form->grab();
    for (int i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        form->FrChats()->ListView1Click(core().FDMemChats().index(listed + i, 0));
        ASSERT_EQ(activeTab(), QStringLiteral("ChatTab"));
        TFrChat* frame = nullptr;
        for (TFrChat* f : form->findChildren<TFrChat*>())
            if (f->isVisible())
                frame = f;
        ASSERT_NE(frame, nullptr);
        QApplication::processEvents();
        form->grab();
        const QString title = frame->lbChat()->FullText();
        EXPECT_TRUE(title.contains(hostile[i])) << "the name literally: " << qPrintable(title.left(200));
        EXPECT_TRUE(title.endsWith(suffix));
        EXPECT_TRUE(readsLeftToRight(title, title.size() - suffix.size(), title.size())) << "title";
        EXPECT_LE(form->width(), width) << "the window kept its width";
        EXPECT_LT(form->minimumSizeHint().width(), 600);
        frame->SpeedButton1Click();
    }
    form->FrLog()->ShowPending();
    form->OpenSearch();
    form->FrSearch()->SearchLine()->setText(QStringLiteral("needle"));
    form->FrSearch()->Run();
    form->grab();
    QStringList headers;
    for (int row = 0; row < form->FrSearch()->Results()->count(); ++row) {
        QTextDocument doc;
        doc.setHtml(form->FrSearch()->Results()->item(row)->data(Qt::UserRole + 1).toString());
        if (form->FrSearch()->ResultAt(row))
            headers << doc.toPlainText().section(QChar(0x2029), 0, 0).section(QLatin1Char('\n'), 0, 0);
    }
    form->CloseSearch();
    EXPECT_FALSE(watch.Stop()) << "the FIFO named in an image tag was opened";

    // Every label of the window is plain text.
    for (QLabel* label : form->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << qPrintable(label->objectName() + QLatin1Char(' ') + label->text());
    for (const QString& header : std::as_const(headers))
        EXPECT_LT(header.size(), 300) << "a result's header is one line";
    // A search result names the sender, then the program's date: the date reads the right way.
    const QString reversedHeader = headers.filter(QStringLiteral("evil")).value(0);
    ASSERT_FALSE(reversedHeader.isEmpty()) << qPrintable(headers.join(QLatin1Char('\n')));
    const qsizetype date = reversedHeader.lastIndexOf(QStringLiteral(" \u00B7 ")) + 3;
    EXPECT_TRUE(readsLeftToRight(reversedHeader, date, reversedHeader.size())) << "search header";
    // Notifications: the title's "host:port(user)" and the body's ": " stay in order; the body is escaped.
    for (const FakeNotifications::TShown& shown : std::as_const(service->shown)) {
        const QString title = shown.Summary;
        const qsizetype host = title.indexOf(suffix.trimmed());
        ASSERT_GE(host, 0) << qPrintable(title);
        EXPECT_TRUE(readsLeftToRight(title, host, title.size())) << "notification title";
        EXPECT_FALSE(shown.Body.contains(QStringLiteral("<img"))) << "escaped for services that read markup";
    }

    // A log line: what follows a topic holding an override reads the right way.
    QStringList lines;
    QObject::connect(&core(), &TTelvoraCore::logLine, form.get(), [&](const QString& line) { lines << line; });
    deliver(reversing + QStringLiteral("/topic"), QStringLiteral("plain words"));
    ASSERT_FALSE(lines.isEmpty());
    const QString line = lines.first();
    const qsizetype after = line.lastIndexOf(QStringLiteral(": plain words"));
    ASSERT_GT(after, 0) << qPrintable(line);
    EXPECT_TRUE(readsLeftToRight(line, after, line.size())) << "log line";
}

#include "NotifyTest.moc"
