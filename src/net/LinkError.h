#pragma once

#include <QString>
#include <stdexcept>

// The one error type of the TCP link: raised by connect and write, its
// message carries the operation in brackets ahead of the cause, e.g.
// "[TMQTTSocket.Send] : Broken pipe".
class LinkError : public std::runtime_error {
public:
    explicit LinkError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};
