#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace telvora {

// One program per profile. The first start holds an exclusive flock on a file
// in the profile's folder for as long as it runs, and listens on a local
// socket named after the profile; a later start on the same profile finds the
// lock held, asks the holder through the socket to show its window, and ends.
// The kernel drops a flock with its process, so a crashed run never blocks the
// next start; its leftover socket is removed only by whoever holds the lock.
// The socket lives in a folder only the user can enter, never in a shared one
// where another user could take its name first.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // this process holds the profile and runs the program
        Secondary, // another process holds it and has been asked to come forward
        NoProfile, // the profile's folder is missing: nothing to guard, opening the database says why
        Refused,   // the lock cannot be taken for another reason (see Reason()): do not run unguarded
    };

    // `profileFolder` is the folder the profile's data lives in.
    explicit SingleInstance(const QString& profileFolder, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the profile or hands over to the process that has it. Blocks for
    // a bounded time, before the event loop runs.
    Role Start();
    // Why Start refused, for the user: "the lock file <path> is a symbolic link".
    const QString& Reason() const { return m_reason; }
    // Stops answering and gives the profile up, so a new start can take it at
    // once. Safe to call more than once.
    void Release();

    // The local socket's name: a hash of the user and the profile's folder,
    // so two profiles never share one and the socket path stays short.
    static QString ServerName(const QString& profileFolder);
    // Where the socket lives: the name in the user's runtime folder
    // ($XDG_RUNTIME_DIR, when it is a folder of the user's alone, mode 0700),
    // else "telvora.socket" in the profile's folder.
    static QString SocketPath(const QString& profileFolder);
    // The lock file inside the profile's folder.
    static QString LockPath(const QString& profileFolder);

signals:
    // A later start on this profile asked for the window.
    void activationRequested();

private:
    enum class Lock { Taken, Held, Missing, Failed };
    enum class Answer { Acknowledged, Unanswered, NotReached };

    Lock tryLock();
    void listen();
    Answer askHolder();
    void onNewConnection();

    QString m_folder;
    QString m_socketPath;
    QString m_reason;
    int m_lockFd = -1;
    int m_listenFd = -1;
    QSocketNotifier* m_listening = nullptr;
};

} // namespace telvora
