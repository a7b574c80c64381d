#pragma once

#include <QString>
#include <stdexcept>

namespace telvora {

// The one error type of the project's own code. The link raises it from connect
// and write with the operation in brackets ahead of the cause
// ("[TMQTTSocket.Send] : Broken pipe"); the data layer raises it with the
// database's reason. It is caught where the failure is handled: by the client,
// by the start-up sequence, or by the user action that caused it, which shows
// `message`.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

} // namespace telvora
