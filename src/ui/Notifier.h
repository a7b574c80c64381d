#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QDBusMessage;

// Desktop notifications through the freedesktop notification service on the
// session bus. Show() returns at once: the service answers later with the
// notification's id, and a click on it ("default" action) comes back as
// `activated` with what Show() was given. Without a session bus or a service
// nothing happens and nothing fails. Each carries the program's icon and
// desktop entry, so the desktop shows and groups it as the program's.
//
// A chat has at most one notification: a later message replaces it, with the
// number of messages it stands for after the title. While the service has not
// answered a chat's call, further messages only update what the next call will
// show, so a burst of thousands costs a handful of calls, not thousands.
class TNotifier : public QObject {
    Q_OBJECT
public:
    explicit TNotifier(QObject* parent = nullptr);

    void Show(const QString& summary, const QString& body, const QString& chatID, const QString& accountID);
    // The user reads the chat in the window: its notification goes.
    void Withdraw(const QString& chatID);
    // Notifications shown and not yet clicked or closed.
    int Pending() const { return int(m_shown.size()); }

    static const QString kService;
    static const QString kPath;
    static const QString kInterface;
    // The desktop entry's base name and the icon theme's name of the program's icon.
    static const QString kDesktopEntry;
    static const QString kIconName;

signals:
    // The user clicked the notification of this chat.
    void activated(const QString& chatID, const QString& accountID);

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    struct TChatNote {
        QString AccountID;
        QString Summary;
        QString Body;
        uint Id = 0;           // the service's id while it shows the notification
        int Messages = 0;      // how many messages it stands for
        bool Calling = false;  // a call is on its way
        bool Changed = false;  // messages arrived since that call left
        bool Withdrawn = false; // read in the window while a call was on its way
    };
    void call(const QString& chatID);
    void close(uint id);
    void forget(uint id);

    bool m_listening = false;
    QHash<QString, TChatNote> m_chats; // by chat id
    QHash<uint, QString> m_shown;      // the service's id -> chat id
};
