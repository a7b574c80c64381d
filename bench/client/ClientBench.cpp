// End-to-end load for the MQTT client through a real broker, driven by
// run_client_bench.py:
//   client_bench receive HOST PORT TOPIC COUNT   subscribe at QoS 0, take COUNT messages
//   client_bench publish HOST PORT TOPIC COUNT WINDOW
//                                               publish COUNT QoS 1 messages of 100 bytes,
//                                               at most WINDOW awaiting PUBACK
// With TELVORA_BENCH_TLS_CA set (a CA file) the connection is TLS, verified
// against that CA (run_tls_bench.py compares it with plain TCP).
// Prints "READY" once subscribed (receive) and one result line of key=value
// pairs at the end. CPU time is taken by the caller from the OS accounting.
#include "mqtt/client/qvMQTTClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

long residentKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

int fail(const char* what)
{
    std::fprintf(stderr, "client_bench: %s\n", what);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6)
        return fail("usage: receive|publish HOST PORT TOPIC COUNT [WINDOW]");
    const QString mode = args[1];
    const QString topic = args[4];
    const qint64 count = args[5].toLongLong();
    const int window = args.value(6, "64").toInt();

    TqvMQTTClient client;
    client.SetHost(args[2]);
    client.SetPort(args[3].toInt());
    client.SetClientID(QStringLiteral("bench-%1-%2").arg(mode).arg(QCoreApplication::applicationPid()));
    client.SetClean(true);
    client.SetKeepAlive(60);
    if (const QString ca = qEnvironmentVariable("TELVORA_BENCH_TLS_CA"); !ca.isEmpty())
        client.Link->SetTls({.enabled = true, .caFile = ca});

    qint64 received = 0;
    quint64 touched = 0;  // keeps the handler's reads from being optimised away
    qint64 sent = 0;
    QElapsedTimer clock;
    bool subscribed = false;

    // Nothing may stall the run: give up after a generous bound.
    QTimer::singleShot(300'000, &app, [&] {
        std::fprintf(stderr, "client_bench: timed out\n");
        app.exit(3);
    });

    const QString payload(100, QLatin1Char('x'));
    const auto pump = [&] {
        while (sent < count && client.InFlight.Count() < window) {
            if (!client.Publish(topic, payload, qtAT_LEAST_ONCE, false))
                break;
            ++sent;
        }
    };

    client.OnMsg = [&](TqvMQTTClient&, const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType, bool) {
        if (received == 0)
            clock.start();
        touched += quint64(aTopic.size()) + quint64(aMessage.size()) + (aMessage.isEmpty() ? 0 : quint8(aMessage[0]));
        if (++received == count)
            app.quit();
    };
    client.OnMon = [&](TqvMQTTClient&, const QString& line) {
        if (mode == "receive" && !subscribed && line.endsWith(" disposed of.")) {
            subscribed = true;
            std::printf("READY\n");
            std::fflush(stdout);
        }
        if (mode == "publish" && line.startsWith("ACK Message ")) {
            if (sent == count && client.InFlight.Count() == 0)
                app.quit();
            else
                pump();
        }
    };
    client.OnOnline = [&](TqvMQTTClient&) {
        if (mode == "receive") {
            client.Subscribe(topic, qtAT_MOST_ONCE);
        } else {
            clock.start();
            pump();
        }
    };
    // Count the link's hand-overs: how many messages arrive per chunk.
    qint64 chunks = 0;
    const auto deliver = client.Link->OnDataReceived;
    client.Link->OnDataReceived = [&](const QByteArray& bytes) {
        ++chunks;
        deliver(bytes);
    };
    client.Activate(true);

    const int rc = app.exec();
    const double seconds = clock.isValid() ? double(clock.nsecsElapsed()) / 1e9 : 0;
    client.Activate(false);
    if (mode == "receive")
        std::printf("received=%lld wall=%.3f touched=%llu rss_kb=%ld chunks=%lld\n", received, seconds,
                    (unsigned long long)touched, residentKb(), chunks);
    else
        std::printf("published=%lld wall=%.3f rate=%.0f rss_kb=%ld\n", sent, seconds,
                    seconds > 0 ? double(sent) / seconds : 0.0, residentKb());
    std::fflush(stdout);
    return rc;
}
