// The demo backend: connects to a local broker running the route plugin and
// plays the Telvora service for the clients that register there.
#include "BackendLink.h"
#include "DemoBackend.h"
#include "RouteTopics.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cstdio>

using namespace telvora::server;

namespace {

void say(const QString& line)
{
    std::fprintf(stderr, "telvora-demo-backend: %s\n", qPrintable(line));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Demo backend for the local Telvora server."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Broker host."), QStringLiteral("host"),
                                  QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Broker port."), QStringLiteral("port"),
                                  QStringLiteral("1883"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("Backend user name."), QStringLiteral("name"),
                                  QString::fromUtf8(kDefaultBackendUser.data(), kDefaultBackendUser.size()));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("File whose first line is the backend password."),
                                          QStringLiteral("path"));
    parser.addOptions({host, port, user, passwordFile});
    parser.process(app);

    // Without --password-file the name is empty and the open fails, ending with exit code 2; only
    // the file's first line is used, with surrounding whitespace trimmed.
    QFile file(parser.value(passwordFile));
    if (!file.open(QIODevice::ReadOnly)) {
        say(QStringLiteral("cannot read the password file %1").arg(file.fileName()));
        return 2;
    }
    BackendSettings settings;
    settings.host = parser.value(host);
    // A port that is not a number becomes 0.
    settings.port = parser.value(port).toUShort();
    settings.user = parser.value(user);
    settings.password = QString::fromUtf8(file.readLine().trimmed());
    // The id starts with the user name, as BackendSettings requires of backend ids.
    settings.clientId = settings.user + QStringLiteral("-demo");

    BackendLink link(settings);
    // The broker may still be starting.
    const QDeadlineTimer deadline(10000);
    // Each attempt waits up to 2 s and closes itself on failure, so the loop retries with a fresh
    // client every 200 ms until 10 s have passed; then the last attempt's error is printed and the
    // exit code is 1.
    while (!link.open(2000)) {
        if (deadline.hasExpired()) {
            say(link.errorString());
            return 1;
        }
        QThread::msleep(200);
    }
    // Inbound messages reach OnInbound through queued calls that run only inside app.exec, after
    // the backend has set its handler.
    DemoBackend backend(link);
    backend.OnLog = [](DemoBackend&, const QString& line) { say(line); };
    say(QStringLiteral("serving %1:%2").arg(settings.host).arg(settings.port));

    // SIGINT/SIGTERM end the process as they are: the broker notices the closed socket.
    return app.exec();
}
