#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A private D-Bus session with a Secret Service daemon (gnome-keyring, login
// keyring unlocked) for one test program. Points DBUS_SESSION_BUS_ADDRESS of
// this process at it; both processes are stopped when the object goes away.
class SecretService {
public:
    SecretService();
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    // Starts both and waits (bounded) until the service owns its bus name.
    bool start();
    QString errorString() const { return m_error; }

private:
    bool nameHasOwner() const;
    void stop(std::unique_ptr<QProcess>& process);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    QString m_address;
    QString m_error;
};
