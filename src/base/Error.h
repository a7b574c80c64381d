#pragma once

#include <QString>
#include <QStringList>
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

// A start the program stops on purpose, having changed nothing: its message is
// the whole text for the user. The form (English, "%1" for each value) is kept
// beside the values so a window can show it in the user's language.
class Refusal : public Error {
public:
    Refusal(const char* form, const QStringList& values)
        : Error(Fill(QString::fromUtf8(form), values)), m_form(form), m_values(values) {}
    const char* form() const { return m_form; }
    const QStringList& values() const { return m_values; }

    // `form` is a text of static storage (a literal): only the pointer is kept.
    // Puts the values into the form in one pass, so a value that itself holds
    // "%1" (the file's own text) is not filled again.
    static QString Fill(const QString& form, const QStringList& values)
    {
        switch (values.size()) {
        case 0:
            return form;
        case 1:
            return form.arg(values[0]);
        case 2:
            return form.arg(values[0], values[1]);
        default:
            return form.arg(values[0], values[1], values[2]);
        }
    }

private:
    const char* m_form;
    QStringList m_values;
};

} // namespace telvora
