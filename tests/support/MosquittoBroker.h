#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace telvora::test {

// A real mosquitto broker on 127.0.0.1 for one test: its own config, log and
// files in a temporary folder, a free port chosen at the first start and kept
// across stop()/restart() so clients can reconnect to the same address.
// The broker is killed when the object goes away, also when a test fails.
class MosquittoBroker {
public:
    struct Options {
        // Lines appended to the listener's section of the generated config
        // (acl_file, password_file, plugin_opt_..., ...). "%DIR%" in a line is
        // replaced with the broker's temporary folder.
        QStringList extraConfig;
        // A broker plugin to load for the listener; empty for none.
        QString pluginPath;
        // Anonymous clients (no user name) may connect unless this is false.
        bool allowAnonymous = true;
    };

    MosquittoBroker();
    explicit MosquittoBroker(Options options);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits (bounded) until it accepts connections.
    // False with errorString() and the broker's log when it did not come up.
    bool start();
    // Stops the broker (SIGTERM, then SIGKILL after a bounded wait).
    void stop();
    // stop() then start() on the same port.
    bool restart();

    bool isRunning() const;
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }
    // The temporary folder holding config, log and any files a test adds.
    QString dir() const { return m_dir.path(); }
    QString configPath() const;
    // What the broker has logged so far (for failure messages).
    QString log() const;

    // Writes a file into dir() (ACL, password file, ...) and returns its path.
    QString writeFile(const QString& name, const QByteArray& contents) const;

    // A port on 127.0.0.1 that nothing listens on right now.
    static quint16 freePort();
    // True when something accepts a TCP connection on 127.0.0.1:port.
    static bool accepts(quint16 port);

private:
    bool writeConfig();
    bool startOnce();

    Options m_options;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
};

} // namespace telvora::test
