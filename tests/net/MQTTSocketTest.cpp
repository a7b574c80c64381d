#include "LoopbackServer.h"

#include "net/MQTTSocket.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace {

const QString Localhost = QStringLiteral("127.0.0.1");

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Waits without processing events, e.g. for the reader to end by itself.
template <typename Pred>
bool waitWithoutEvents(Pred pred, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred())
            return true;
        QThread::msleep(5);
    }
    return pred();
}

// Bytes that do not repeat with any short period, so a lost, doubled or
// swapped piece shows.
QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 24);
    }
    return out;
}

// Records every event of a link, in the order it arrived.
struct Recorder {
    QByteArray data;
    int chunks = 0;
    QStringList events; // "exception:<text>", "disconnect", "connected", "disconnected"

    void attach(TMQTTSocket& link)
    {
        link.OnDataReceived = [this](const QByteArray& bytes) {
            // Data after the exception or disconnect would break the order promise.
            const bool ended = std::any_of(events.cbegin(), events.cend(), [](const QString& e) {
                return e.startsWith(QStringLiteral("exception:")) || e == QStringLiteral("disconnect");
            });
            if (ended)
                events << QStringLiteral("late data");
            else if (events.isEmpty() || events.last() != QStringLiteral("data"))
                events << QStringLiteral("data");
            data += bytes;
            ++chunks;
        };
        link.OnException = [this](const QString& text) { events << QStringLiteral("exception:") + text; };
        link.OnDisconnect = [this, &link](TMQTTSocket& sender) {
            events << (&sender == &link ? QStringLiteral("disconnect") : QStringLiteral("disconnect from stranger"));
        };
        link.OnConnected = [this](TMQTTSocket&) { events << QStringLiteral("connected"); };
        link.OnDisconnected = [this](TMQTTSocket&) { events << QStringLiteral("disconnected"); };
    }
};

class MQTTSocketTest : public ::testing::Test {
protected:
    LoopbackServer server;
    int baseThreads = threadCount();
};

TEST_F(MQTTSocketTest, bytesArriveOnceAndInOrderWhateverTheChunking)
{
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    // Pieces of very different sizes, some far bigger than one read, with
    // more than a reader pass can take at once in total.
    const QByteArray sent = pattern(3 * 1024 * 1024 + 17);
    const qsizetype sizes[] = {1, 2, 5, 1000, 70000, 3, 4096, 1 << 20};
    qsizetype at = 0;
    for (int i = 0; at < sent.size(); ++i) {
        const qsizetype n = qMin(sizes[i % std::size(sizes)], sent.size() - at);
        ASSERT_TRUE(peer->send(sent.mid(at, n)));
        at += n;
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return rec.data.size() >= sent.size(); }, 10000));
    EXPECT_EQ(rec.data.size(), sent.size());
    EXPECT_TRUE(rec.data == sent);
    EXPECT_GE(rec.chunks, 2);
    EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("data")}));
}

TEST_F(MQTTSocketTest, writesSendTheWholeStreamAndNothingElse)
{
    TMQTTSocket link;
    link.Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    const QByteArray packet = pattern(100000);
    QBuffer atEnd;
    atEnd.setData(packet);
    atEnd.open(QIODevice::ReadOnly);
    atEnd.seek(packet.size());
    link.Send(atEnd);
    EXPECT_TRUE(peer->read(packet.size()) == packet);

    link.Send(QByteArray("\x10\x02\x00\x00", 4));
    EXPECT_EQ(peer->read(4), QByteArray("\x10\x02\x00\x00", 4));

    link.SendRequest(QStringLiteral("grüß"));
    const QByteArray line = QStringLiteral("grüß").toUtf8() + "\r\n";
    EXPECT_EQ(peer->read(line.size()), line);
    EXPECT_TRUE(peer->read(1, 100).isEmpty()) << "nothing added after the writes";
}

TEST_F(MQTTSocketTest, peerCloseDeliversDataThenExceptionThenDisconnect)
{
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    ASSERT_TRUE(peer->send("last words"));
    peer->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); }, 5000));
    QTest::qWait(50); // nothing may follow

    EXPECT_EQ(rec.data, QByteArray("last words"));
    ASSERT_EQ(rec.events.size(), 4) << rec.events.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(rec.events[0], QStringLiteral("connected"));
    EXPECT_EQ(rec.events[1], QStringLiteral("data"));
    EXPECT_TRUE(rec.events[2].startsWith(QStringLiteral("exception:"))) << rec.events[2].toStdString();
    EXPECT_GT(rec.events[2].size(), QStringLiteral("exception:").size()) << "the exception carries a message";
    EXPECT_EQ(rec.events[3], QStringLiteral("disconnect"));
    EXPECT_FALSE(link.Connected());

    // The channel is already closed: a later close notifies nobody.
    link.Close();
    EXPECT_EQ(rec.events.size(), 4);
    EXPECT_EQ(threadCount(), baseThreads);
}

TEST_F(MQTTSocketTest, refusedConnectRaisesInitializeErrorAndLeavesNoReader)
{
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    const int port = LoopbackServer::unusedPort();
    try {
        link.Initialize(Localhost, port);
        FAIL() << "connect to a closed port succeeded";
    } catch (const telvora::Error& error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("[TMQTTSocket.Initialize] : ")))
            << error.message().toStdString();
        EXPECT_GT(error.message().size(), QStringLiteral("[TMQTTSocket.Initialize] : ").size());
    }
    EXPECT_FALSE(link.Connected());
    EXPECT_EQ(threadCount(), baseThreads);
    QTest::qWait(20);
    EXPECT_TRUE(rec.events.isEmpty()) << rec.events.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(link.Host(), Localhost);
    EXPECT_EQ(link.Port(), port);
}

QList<telvora::TcpAddress> addressOf(const char* ip, int port)
{
    return telvora::lookUpHost(QString::fromLatin1(ip), quint16(port));
}

TEST_F(MQTTSocketTest, addressesThatNeverAnswerLeaveTimeForTheOneThatDoes)
{
    SilentServer silent;
    const int refused = LoopbackServer::unusedPort();
    const auto quiet = addressOf("127.0.0.2", silent.port());
    const auto answering = addressOf("127.0.0.1", server.port());
    const struct {
        const char* order;
        QList<telvora::TcpAddress> addresses;
    } cases[] = {
        {"silent, answering", quiet + answering},
        {"silent, refused, silent, answering", quiet + addressOf("127.0.0.1", refused) + quiet + answering},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        TMQTTSocket link;
        Recorder rec;
        rec.attach(link);
        QStringList asked;
        link.SetResolver([&](const QString& host, quint16 port) {
            asked << QStringLiteral("%1:%2").arg(host).arg(port);
            return c.addresses;
        });
        link.Initialize(QStringLiteral("broker.test"), 1883);
        EXPECT_TRUE(link.Connected());
        EXPECT_EQ(asked, QStringList {QStringLiteral("broker.test:1883")});
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        link.Send("hi");
        EXPECT_EQ(peer->read(2), QByteArray("hi"));
        EXPECT_EQ(rec.events, QStringList {QStringLiteral("connected")});
    }

    // Nothing answers: the time runs out with the usual texts, and the silent
    // address is shown to be silent (a connect to it would have won here).
    telvora::TcpSocket socket;
    socket.setResolver([&](const QString&, quint16) { return quiet + quiet; });
    try {
        socket.connect(QStringLiteral("broker.test"), 1883, 600);
        ADD_FAILURE() << "connected to an address that should never answer";
    } catch (const telvora::TcpError& error) {
        EXPECT_EQ(error.kind(), telvora::TcpError::Kind::TimedOut);
        EXPECT_EQ(error.message(), QStringLiteral("Connection timed out"));
    }
    EXPECT_FALSE(socket.isOpen());

    // Every address refused: the last failure, as before.
    socket.setResolver([&](const QString&, quint16) { return addressOf("127.0.0.1", refused); });
    try {
        socket.connect(QStringLiteral("broker.test"), 1883, 600);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const telvora::TcpError& error) {
        EXPECT_EQ(error.kind(), telvora::TcpError::Kind::Failed);
        EXPECT_EQ(error.message(), QString::fromLocal8Bit(std::strerror(ECONNREFUSED)));
    }
    socket.setResolver([&](const QString&, quint16) { return QList<telvora::TcpAddress> {}; });
    try {
        socket.connect(QStringLiteral("broker.test"), 1883, 600);
        ADD_FAILURE() << "connected without an address";
    } catch (const telvora::TcpError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("No address for host broker.test"));
    }
}

TEST_F(MQTTSocketTest, connectedHandlerRunsBeforeTheReaderAndMayWriteOrClose)
{
    {
        TMQTTSocket link;
        int threadsInHandler = -1;
        bool connectedInHandler = false;
        link.OnConnected = [&](TMQTTSocket& sender) {
            threadsInHandler = threadCount();
            connectedInHandler = sender.Connected();
            sender.Send("CONNECT");
        };
        link.Initialize(Localhost, server.port());
        EXPECT_TRUE(connectedInHandler);
        EXPECT_EQ(threadsInHandler, baseThreads) << "the reader starts after the notification";
        EXPECT_EQ(threadCount(), baseThreads + 1);
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->read(7), QByteArray("CONNECT"));
    }
    EXPECT_EQ(threadCount(), baseThreads) << "destruction joins the reader";

    // A handler that closes the link again: Initialize reports it could not connect.
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.OnConnected = [](TMQTTSocket& sender) { sender.Close(); };
    try {
        link.Initialize(Localhost, server.port());
        FAIL() << "Initialize succeeded on a closed link";
    } catch (const telvora::Error& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("[TMQTTSocket.Initialize] : Cannot connect to server 127.0.0.1:%1").arg(server.port()));
    }
    EXPECT_EQ(rec.events, QStringList({QStringLiteral("disconnected")}));
    EXPECT_EQ(threadCount(), baseThreads);
}

TEST_F(MQTTSocketTest, closeNotifiesOnlyWhenTheConnectionWasOpen)
{
    using Op = void (TMQTTSocket::*)();
    const std::pair<const char*, Op> closers[] = {
        {"Close", &TMQTTSocket::Close},
        {"CloseDelayed", &TMQTTSocket::CloseDelayed},
        {"UnInitialize", &TMQTTSocket::UnInitialize},
    };
    for (const auto& [name, close] : closers) {
        SCOPED_TRACE(name);
        TMQTTSocket link;
        Recorder rec;
        rec.attach(link);
        (link.*close)(); // never connected: nothing raised, nothing notified
        EXPECT_TRUE(rec.events.isEmpty());

        link.Initialize(Localhost, server.port());
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        (link.*close)();
        EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("disconnected")}));
        EXPECT_FALSE(link.Connected());
        EXPECT_EQ(threadCount(), baseThreads) << "the reader is gone when close returns";
        EXPECT_TRUE(peer->waitForEof());

        (link.*close)();
        QTest::qWait(20);
        EXPECT_EQ(rec.events.size(), 2) << "a local close reports nothing through the reader";
    }
}

TEST_F(MQTTSocketTest, writeToABrokenConnectionRaisesSendErrorWithoutKillingTheProcess)
{
    TMQTTSocket neverConnected;
    EXPECT_THROW(
        {
            try {
                neverConnected.Send("x");
            } catch (const telvora::Error& error) {
                EXPECT_TRUE(error.message().startsWith(QStringLiteral("[TMQTTSocket.Send] : ")));
                throw;
            }
        },
        telvora::Error);

    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); }, 5000));

    for (const auto& [write, prefix] :
         {std::pair{std::function<void()>([&] { link.Send(pattern(1000)); }), QStringLiteral("[TMQTTSocket.Send] : ")},
          std::pair{std::function<void()>([&] { link.SendRequest(QStringLiteral("hi")); }),
                    QStringLiteral("[TMQTTSocket.SendRequest] : ")}}) {
        try {
            write();
            ADD_FAILURE() << "write to a broken connection succeeded";
        } catch (const telvora::Error& error) {
            EXPECT_TRUE(error.message().startsWith(prefix)) << error.message().toStdString();
        }
    }
}

TEST_F(MQTTSocketTest, initializeAfterLossStartsAFreshReaderAfterTheOldOneIsGone)
{
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.Initialize(Localhost, server.port());
    auto first = server.accept();
    ASSERT_TRUE(first);
    first->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); }, 5000));

    int threadsWhileConnecting = -1;
    link.OnConnected = [&](TMQTTSocket&) { threadsWhileConnecting = threadCount(); };
    link.Initialize(Localhost, server.port());
    EXPECT_EQ(threadsWhileConnecting, baseThreads);
    EXPECT_TRUE(link.Connected());
    auto second = server.accept();
    ASSERT_TRUE(second);

    rec.data.clear();
    ASSERT_TRUE(second->send("again"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rec.data == "again"; }, 5000));
    link.Send("back");
    EXPECT_EQ(second->read(4), QByteArray("back"));

    // A second Initialize while connected keeps the open connection.
    EXPECT_THROW(link.Initialize(Localhost, server.port()), telvora::Error);
    EXPECT_TRUE(link.Connected());
}

TEST_F(MQTTSocketTest, queuedEventsNeverReachADestroyedLinkOrOwner)
{
    // The link dies with its owner while data, exception and disconnect are queued.
    int delivered = 0;
    {
        auto owner = std::make_unique<QObject>();
        auto* link = new TMQTTSocket(owner.get());
        QPointer<QObject> ownerGuard = owner.get();
        auto count = [&delivered, ownerGuard] {
            EXPECT_TRUE(ownerGuard) << "event reached a destroyed owner";
            ++delivered;
        };
        link->OnDataReceived = [count](const QByteArray&) { count(); };
        link->OnException = [count](const QString&) { count(); };
        link->OnDisconnect = [count](TMQTTSocket&) { count(); };
        link->Initialize(Localhost, server.port());
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(peer->send(pattern(100)));
            QThread::msleep(1);
        }
        peer->close();
        // The reader ends by itself once everything is queued.
        ASSERT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
        owner.reset();
    }
    QTest::qWait(50);
    EXPECT_EQ(delivered, 0);

    // A handler that destroys the link: what was still queued is dropped.
    auto link = std::make_unique<TMQTTSocket>();
    int chunks = 0;
    link->OnDataReceived = [&](const QByteArray&) {
        ++chunks;
        link.reset();
    };
    link->OnException = [&](const QString&) { ADD_FAILURE() << "exception after destruction"; };
    link->Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer->send("chunk"));
        QThread::msleep(2);
    }
    peer->close();
    ASSERT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
    QTest::qWait(50);
    EXPECT_EQ(chunks, 1);
    EXPECT_FALSE(link);
}

} // namespace
