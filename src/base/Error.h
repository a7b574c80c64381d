#pragma once

#include <QString>
#include <stdexcept>

namespace telvora {

// The one error type of the project's own code. The link raises it from connect
// and write with the operation in brackets ahead of the cause
// ("[TMQTTSocket.Send] : Broken pipe"); the data layer raises it with the
// database's reason. It is caught where the failure is handled: by the client,
// by the start-up sequence, or by the user action that caused it, which shows
// `message`. An error of the database also carries SQLite's result code
// (`code`, the driver's native code; 0 when there is none), so a caller can
// tell a passing cause (busy, full, read-only, I/O) from a refusal that a
// retry would only repeat.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message, int code = 0)
        : std::runtime_error(message.toStdString()), m_message(message), m_code(code) {}
    const QString& message() const { return m_message; }
    // SQLite's extended result code; its low byte is the primary code.
    int code() const { return m_code; }
    int primaryCode() const { return m_code & 0xFF; }

private:
    QString m_message;
    int m_code = 0;
};

} // namespace telvora
