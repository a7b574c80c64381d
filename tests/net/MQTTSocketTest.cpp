#include "LoopbackServer.h"

#include "net/MQTTSocket.h"
#include "support/HandOver.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using telvora::test::deliverHandedOver;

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

// Initialize returns at once; a test that needs the open link waits for it.
void connectLink(TMQTTSocket& link, const QString& host, int port)
{
    link.Initialize(host, port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return link.Connected(); }, 10000)) << "no connection to " << port;
}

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

// A receiver slower than the stream: the link hands the data over in several
// passes of the event loop, and the loop's timers get their turn between them
// (a loop that always finds a queued call waiting runs no timer until the end).
TEST_F(MQTTSocketTest, aLongRunOfDataLeavesTheTimersTheirTurnsAndArrivesWhole)
{
    TMQTTSocket link;
    QByteArray data;
    qsizetype largest = 0;
    link.OnDataReceived = [&](const QByteArray& bytes) {
        data += bytes;
        largest = qMax(largest, bytes.size());
        QElapsedTimer busy; // a receiver that takes its time over every hand-over
        busy.start();
        while (busy.nsecsElapsed() < 500000) {
        }
    };
    link.Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    const QByteArray sent = pattern(4 * 1024 * 1024);
    ASSERT_TRUE(peer->send(sent)); // returns once the link has read most of it

    int ticksDuringRun = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!data.isEmpty() && data.size() < sent.size())
            ++ticksDuringRun;
    });
    tick.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return data.size() >= sent.size(); }, 60000));
    EXPECT_TRUE(data == sent);
    EXPECT_LT(largest, sent.size() / 4) << "one read was handed over in one piece";
    // Some 256 hand-overs of half a millisecond each: passes enough for several turns.
    EXPECT_GE(ticksDuringRun, 5);
}

// An owner's thread that takes nothing for a while: the link reads up to its
// bound and then leaves the rest to TCP, instead of queueing all the peer sends.
TEST_F(MQTTSocketTest, whileTheOwnerIsBehindTheLinkStopsReadingAtItsBoundAndLaterDeliversEverything)
{
    constexpr qsizetype bound = 1024 * 1024;
    TMQTTSocket link;
    link.SetReceiveBound(bound);
    Recorder rec;
    rec.attach(link);
    connectLink(link, Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);

    // Far more than the bound and the system's buffers together.
    const QByteArray sent = pattern(24 * 1024 * 1024);
    std::atomic<bool> written = false;
    std::thread writer([&] {
        peer->send(sent); // fails only once the link is closed
        written = true;
    });
    // Held back: no event loop runs until the link has reached its bound, and
    // then a while longer, time an unbounded link uses to read the rest.
    EXPECT_TRUE(waitWithoutEvents([&] { return link.ReceivedWaiting() > bound; }, 10000));
    waitWithoutEvents([&] { return written.load(); }, 1000);
    const qsizetype peak = link.ReceivedWaitingPeak();

    EXPECT_TRUE(QTest::qWaitFor([&] { return rec.data.size() >= sent.size(); }, 60000));
    link.Close(); // a writer still blocked gives up
    writer.join();
    EXPECT_GT(peak, bound);
    EXPECT_LE(peak, bound + TMQTTSocket::MaxReadPass);
    EXPECT_EQ(rec.data.size(), sent.size());
    EXPECT_TRUE(rec.data == sent);
    EXPECT_EQ(link.ReceivedWaiting(), 0);
    EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("data"), QStringLiteral("disconnected")}));
}

TEST_F(MQTTSocketTest, writesSendTheWholeStreamAndNothingElse)
{
    TMQTTSocket link;
    connectLink(link, Localhost, server.port());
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
    // Nothing may follow once the reader has ended and what it handed over is in.
    ASSERT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
    ASSERT_TRUE(deliverHandedOver());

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

TEST_F(MQTTSocketTest, refusedConnectReportsAnInitializeErrorThenDisconnectAndLeavesNoThread)
{
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    const int port = LoopbackServer::unusedPort();
    link.Initialize(Localhost, port);
    EXPECT_TRUE(rec.events.isEmpty()) << "the result comes as an event";
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); }, 10000));
    // Nothing may follow once the reader has ended and what it handed over is in.
    ASSERT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
    ASSERT_TRUE(deliverHandedOver());
    ASSERT_EQ(rec.events.size(), 2) << rec.events.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(rec.events[0], QStringLiteral("exception:[TMQTTSocket.Initialize] : ")
                                 + QString::fromLocal8Bit(std::strerror(ECONNREFUSED)));
    EXPECT_EQ(rec.events[1], QStringLiteral("disconnect"));
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
    EXPECT_EQ(link.Host(), Localhost);
    EXPECT_EQ(link.Port(), port);
    EXPECT_THROW(link.Send("x"), telvora::Error);
}

TEST_F(MQTTSocketTest, initializeReturnsAtOnceAndASilentAddressTimesOutAsAQueuedFailure)
{
    SilentServer silent;
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.Initialize(QStringLiteral("127.0.0.2"), silent.port());
    // Still connecting: the I/O thread waits for the answer that never comes.
    EXPECT_EQ(threadCount(), baseThreads + 1);
    EXPECT_FALSE(link.Connected());
    EXPECT_THROW(link.Send("x"), telvora::Error);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); },
                                TMQTTSocket::ConnectTimeoutMs + 5000));
    EXPECT_EQ(rec.events, QStringList({QStringLiteral("exception:[TMQTTSocket.Initialize] : Connection timed out"),
                                       QStringLiteral("disconnect")}));

    // Closed while connecting: the attempt ends at once and reports nothing.
    rec.events.clear();
    link.Initialize(QStringLiteral("127.0.0.2"), silent.port());
    link.Close();
    EXPECT_EQ(threadCount(), baseThreads);
    ASSERT_TRUE(deliverHandedOver());
    EXPECT_TRUE(rec.events.isEmpty()) << rec.events.join(QStringLiteral(", ")).toStdString();
}

TEST_F(MQTTSocketTest, aLookupThatNeverAnswersBlocksNeitherCloseNorDestructionAndTimesOut)
{
    // The resolver runs on a thread that is left behind: it shares only what it owns.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int waiting = 0;
        int finished = 0;
    };
    auto gate = std::make_shared<Gate>();
    const auto blockingResolver = [gate](const QString&, quint16) {
        std::unique_lock lock(gate->mutex);
        ++gate->waiting;
        gate->opened.wait(lock, [&] { return gate->open; });
        ++gate->finished;
        return QList<telvora::TcpAddress> {};
    };
    const auto count = [gate](int Gate::*field) {
        std::lock_guard lock(gate->mutex);
        return (*gate).*field;
    };

    Recorder rec;
    {
        TMQTTSocket link;
        rec.attach(link);
        link.SetResolver(blockingResolver);
        link.Initialize(QStringLiteral("never.test"), 1883);
        ASSERT_TRUE(waitWithoutEvents([&] { return count(&Gate::waiting) == 1; }));
        link.Close();
        EXPECT_FALSE(link.Connected());

        link.Initialize(QStringLiteral("never.test"), 1883);
        ASSERT_TRUE(waitWithoutEvents([&] { return count(&Gate::waiting) == 2; }));
    } // destroyed while looking up
    ASSERT_TRUE(deliverHandedOver());
    EXPECT_TRUE(rec.events.isEmpty()) << rec.events.join(QStringLiteral(", ")).toStdString();

    // Left alone, the lookup uses up the connect's time and fails as a connect would.
    TMQTTSocket link;
    rec.attach(link);
    link.SetResolver(blockingResolver);
    link.Initialize(QStringLiteral("never.test"), 1883);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); },
                                TMQTTSocket::ConnectTimeoutMs + 5000));
    EXPECT_EQ(rec.events,
              QStringList({QStringLiteral("exception:[TMQTTSocket.Initialize] : Cannot resolve host never.test: timed out"),
                           QStringLiteral("disconnect")}));

    // The late answers change nothing; the lookup threads end once they return.
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_TRUE(waitWithoutEvents([&] { return count(&Gate::finished) == 3 && threadCount() == baseThreads; }));
    ASSERT_TRUE(deliverHandedOver());
    EXPECT_EQ(rec.events.size(), 2);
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
        connectLink(link, QStringLiteral("broker.test"), 1883);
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

TEST_F(MQTTSocketTest, connectedHandlerRunsBeforeAnyDataAndMayWriteOrClose)
{
    {
        TMQTTSocket link;
        Recorder rec;
        rec.attach(link);
        bool connectedInHandler = false;
        link.OnConnected = [&](TMQTTSocket& sender) {
            rec.events << QStringLiteral("connected");
            connectedInHandler = sender.Connected();
            sender.Send("CONNECT");
        };
        link.Initialize(Localhost, server.port());
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->send("ack")); // may well arrive before the handler has run
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec.data == "ack"; }, 5000));
        EXPECT_EQ(peer->read(7), QByteArray("CONNECT"));
        EXPECT_TRUE(connectedInHandler);
        EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("data")}));
        EXPECT_EQ(threadCount(), baseThreads + 1);
    }
    EXPECT_EQ(threadCount(), baseThreads) << "destruction joins the I/O thread";

    // A handler that closes the link again: the close is announced, nothing else.
    TMQTTSocket link;
    Recorder rec;
    rec.attach(link);
    link.OnConnected = [&](TMQTTSocket& sender) {
        rec.events << QStringLiteral("connected");
        sender.Close();
    };
    link.Initialize(Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnected")); }, 5000));
    EXPECT_TRUE(peer->waitForEof());
    ASSERT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
    ASSERT_TRUE(deliverHandedOver());
    EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("disconnected")}));
    EXPECT_FALSE(link.Connected());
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

        connectLink(link, Localhost, server.port());
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        (link.*close)();
        EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("disconnected")}));
        EXPECT_FALSE(link.Connected());
        EXPECT_EQ(threadCount(), baseThreads) << "the reader is gone when close returns";
        EXPECT_TRUE(peer->waitForEof());

        (link.*close)();
        ASSERT_TRUE(deliverHandedOver());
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

TEST_F(MQTTSocketTest, aPeerThatTakesNothingIsGivenUpWhileSendsReturnAtOnce)
{
    const QByteArray mib = pattern(1 << 20); // shared by every queued copy
    const struct {
        const char* what;
        int stallLimitMs;
        int mibs; // sent unless the link gives up first
        QString text;
    } cases[] = {
        {"stalled", 1000, 16, QStringLiteral("[TMQTTSocket.Send] : Write stalled: the peer took nothing for 1 s")},
        {"queue full", TMQTTSocket::StallLimitMs, 200,
         QStringLiteral("[TMQTTSocket.Send] : Send queue full: more than 64 MiB waiting")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMQTTSocket link;
        Recorder rec;
        rec.attach(link);
        link.SetStallLimit(c.stallLimitMs);
        connectLink(link, Localhost, server.port());
        auto peer = server.accept(); // and never read
        ASSERT_TRUE(peer);
        int sent = 0;
        try {
            for (; sent < c.mibs && link.Connected(); ++sent)
                link.Send(mib);
        } catch (const telvora::Error&) {
            // given up between the look and the write
        }
        EXPECT_GE(sent, 16) << "the sender was refused early";
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.contains(QStringLiteral("disconnect")); }, 10000));
        EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("exception:") + c.text,
                                           QStringLiteral("disconnect")}));
        EXPECT_FALSE(link.Connected());
        EXPECT_THROW(link.Send(mib), telvora::Error);
        EXPECT_TRUE(waitWithoutEvents([&] { return threadCount() == baseThreads; }));
    }
}

TEST_F(MQTTSocketTest, closeWritesWhatIsQueuedFirstAndDestructionWaitsOnlyBriefly)
{
    const QByteArray bulk = pattern(4 << 20);
    const QByteArray goodbye("\xE0\x00", 2);
    {
        TMQTTSocket link;
        Recorder rec;
        rec.attach(link);
        connectLink(link, Localhost, server.port());
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        QByteArray received;
        std::thread reader([&] { received = peer->read(bulk.size() + goodbye.size(), 10000); });
        link.Send(bulk);
        link.Send(goodbye); // behind megabytes the system has not taken yet
        link.Close();
        reader.join();
        EXPECT_EQ(rec.events, QStringList({QStringLiteral("connected"), QStringLiteral("disconnected")}));
        EXPECT_EQ(received.size(), bulk.size() + goodbye.size());
        EXPECT_TRUE(received == bulk + goodbye);
        EXPECT_TRUE(peer->waitForEof());
    }

    // A peer that reads nothing: destruction gives up after its short drain.
    auto link = std::make_unique<TMQTTSocket>();
    connectLink(*link, Localhost, server.port());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    for (int i = 0; i < 16; ++i)
        link->Send(bulk);
    link.reset();
    EXPECT_EQ(threadCount(), baseThreads);
    const QByteArray got = peer->read(16 * bulk.size(), 2000);
    EXPECT_LT(got.size(), 16 * bulk.size());
    EXPECT_TRUE(peer->waitForEof());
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
    connectLink(link, Localhost, server.port());
    EXPECT_EQ(threadsWhileConnecting, baseThreads + 1) << "only the new connection's thread";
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
    ASSERT_TRUE(deliverHandedOver());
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
    ASSERT_TRUE(deliverHandedOver());
    EXPECT_EQ(chunks, 1);
    EXPECT_FALSE(link);
}

} // namespace
