#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QDBusMessage;

// Desktop notifications through the freedesktop notification service on the
// session bus. Show() returns at once: the service answers later with the
// notification's id, and a click on it ("default" action) comes back as
// `activated` with what Show() was given. Without a session bus or a service
// nothing happens and nothing fails.
class TNotifier : public QObject {
    Q_OBJECT
public:
    explicit TNotifier(QObject* parent = nullptr);

    void Show(const QString& summary, const QString& body, const QString& chatID, const QString& accountID);
    // Notifications shown and not yet clicked or closed.
    int Pending() const { return int(m_open.size()); }

    static const QString kService;
    static const QString kPath;
    static const QString kInterface;

signals:
    // The user clicked the notification of this chat.
    void activated(const QString& chatID, const QString& accountID);

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    struct TTarget {
        QString ChatID;
        QString AccountID;
    };
    bool m_listening = false;
    QHash<uint, TTarget> m_open;
};
