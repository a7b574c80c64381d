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
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // this process holds the profile and runs the program
        Secondary, // another process holds it and has been asked to come forward
        Unguarded, // no lock could be taken at all (e.g. the folder is missing): run, unguarded
    };

    // `profileFolder` is the folder the profile's data lives in.
    explicit SingleInstance(const QString& profileFolder, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the profile or hands over to the process that has it. Blocks for
    // a bounded time, before the event loop runs.
    Role Start();
    // Stops answering and gives the profile up, so a new start can take it at
    // once. Safe to call more than once.
    void Release();

    // The local socket's name: a hash of the user and the profile's folder,
    // so two profiles never share one and the socket path stays short.
    static QString ServerName(const QString& profileFolder);
    // Where the socket lives: the name in the temporary folder.
    static QString SocketPath(const QString& profileFolder);
    // The lock file inside the profile's folder.
    static QString LockPath(const QString& profileFolder);

signals:
    // A later start on this profile asked for the window.
    void activationRequested();

private:
    enum class Lock { Taken, Held, Failed };
    enum class Answer { Acknowledged, Unanswered, NotReached };

    Lock tryLock();
    void listen();
    Answer askHolder();
    void onNewConnection();

    QString m_folder;
    QString m_socketPath;
    int m_lockFd = -1;
    int m_listenFd = -1;
    QSocketNotifier* m_listening = nullptr;
};

} // namespace telvora
