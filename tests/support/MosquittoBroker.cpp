/*
 * Runs a mosquitto process from a generated config in a QTemporaryDir, with its merged output
 * appended to a log file in the same folder. start picks a free port unless one is already held,
 * writes the config, launches the process and polls with TCP connects until the listener answers
 * or the process dies. stop sends a terminate request and kills the process if it does not end.
 * The port is kept after a start, so restart reuses it once the old listener stops answering.
 * Failures store a message, often with the broker log, in m_error.
 */
#include "support/MosquittoBroker.h"

#include "support/ChildProcess.h"
#include "support/LoopbackSocket.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvora::test {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 3000;
constexpr int kPollMs = 20;
constexpr int kPortTries = 5;

QString brokerProgram()
{
    // The TELVORA_MOSQUITTO environment variable overrides the program path when it is set and not
    // empty.
    const QByteArray custom = qgetenv("TELVORA_MOSQUITTO");
    return custom.isEmpty() ? QStringLiteral("/usr/sbin/mosquitto") : QString::fromLocal8Bit(custom);
}

} // namespace

MosquittoBroker::MosquittoBroker()
    : MosquittoBroker(Options{})
{
}

MosquittoBroker::MosquittoBroker(Options options)
    : m_options(std::move(options))
{
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

quint16 MosquittoBroker::freePort()
{
    // Binds port 0 so the kernel picks a port, reads it back, and closes the socket; the port is
    // only free at that moment. Returns 0 on any failure.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr = loopbackAddress(0);
    quint16 port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool MosquittoBroker::accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in addr = loopbackAddress(port);
    // A blocking connect; on loopback it is refused at once when nothing listens.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

QString MosquittoBroker::configPath() const
{
    return m_dir.filePath(QStringLiteral("mosquitto.conf"));
}

QString MosquittoBroker::log() const
{
    QFile f(m_dir.filePath(QStringLiteral("mosquitto.log")));
    // A log that does not exist yet reads as an empty string.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

QString MosquittoBroker::writeFile(const QString& name, const QByteArray& contents) const
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    // Returns an empty path when the file cannot be opened.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(contents);
    return path;
}

bool MosquittoBroker::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool MosquittoBroker::writeConfig()
{
    // The general lines come first, then the optional user and plugin lines, then the listener
    // line, and the extra lines last, so the extra lines follow the listener.
    QStringList lines{
        QStringLiteral("per_listener_settings false"),
        QStringLiteral("allow_anonymous %1").arg(m_options.allowAnonymous ? "true" : "false"),
        QStringLiteral("persistence false"),
        QStringLiteral("log_dest stderr"),
        QStringLiteral("log_type error"),
        QStringLiteral("log_type warning"),
        QStringLiteral("log_type notice"),
        QStringLiteral("log_type information"),
    };
    // Started as root the broker would switch to the "mosquitto" user, which
    // cannot read this private folder.
    if (::getuid() == 0)
        lines << QStringLiteral("user root");
    if (!m_options.pluginPath.isEmpty())
        lines << QStringLiteral("plugin %1").arg(m_options.pluginPath);
    lines << QStringLiteral("listener %1 127.0.0.1").arg(m_port);
    // The line is taken by value, so replacing %DIR% leaves the options untouched. For example,
    // "acl_file %DIR%/acl" becomes a path in the temporary folder.
    for (QString line : m_options.extraConfig)
        lines << line.replace(QStringLiteral("%DIR%"), m_dir.path());

    QFile f(configPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write %1").arg(configPath());
        return false;
    }
    f.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    return true;
}

bool MosquittoBroker::startOnce()
{
    if (!writeConfig())
        return false;
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(brokerProgram());
    m_process->setArguments({QStringLiteral("-c"), configPath()});
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Output is appended, so the log keeps earlier runs across restarts.
    m_process->setStandardOutputFile(m_dir.filePath(QStringLiteral("mosquitto.log")), QIODevice::Append);
    // This must be set before start() so it takes effect in the new process.
    endWithTestProgram(*m_process);
    m_process->start();
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(brokerProgram(), m_process->errorString());
        m_process.reset();
        return false;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        // waitForFinished(0) picks up an exit that the reported state does not show yet.
        if (m_process->state() == QProcess::NotRunning || m_process->waitForFinished(0)) {
            m_error = QStringLiteral("mosquitto exited at start-up:\n%1").arg(log());
            m_process.reset();
            return false;
        }
        if (accepts(m_port))
            return true;
        QThread::msleep(kPollMs);
    }
    m_error = QStringLiteral("mosquitto did not accept connections on port %1 within %2 ms:\n%3")
                  .arg(m_port)
                  .arg(kStartTimeoutMs)
                  .arg(log());
    // Stops a process that started but never accepted a connection within the time limit.
    stop();
    return false;
}

bool MosquittoBroker::start()
{
    // Calling start() again on a running broker changes nothing.
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // A port kept from an earlier start gets a single attempt, so clients can reconnect to the
    // same address.
    if (m_port != 0)
        return startOnce();
    // Another process may take the free port between probing and binding.
    for (int i = 0; i < kPortTries; ++i) {
        m_port = freePort();
        if (m_port != 0 && startOnce())
            return true;
    }
    // Reset to 0 so the next start probes for a port again.
    m_port = 0;
    return false;
}

void MosquittoBroker::stop()
{
    if (!m_process)
        return;
    // terminate sends SIGTERM; kill follows only if the process has not ended in time.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(kStopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(kStopTimeoutMs);
        }
    }
    m_process.reset();
}

bool MosquittoBroker::restart()
{
    stop();
    // The listener port is released at exit; wait (bounded) until it is free.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // m_port 0 means the broker never started; otherwise this waits while the old listener still
    // answers.
    while (m_port != 0 && accepts(m_port) && !deadline.hasExpired())
        QThread::msleep(kPollMs);
    return start();
}

} // namespace telvora::test
