#pragma once

#include <QString>
#include <stdexcept>

// The one error type of the data layer. Database errors are not caught where
// they arise: they travel to the start-up sequence or to the user action that
// caused them, which shows `message`.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};
