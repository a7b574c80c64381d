#pragma once

#include <QList>
#include <QString>

namespace telvora {

class SqlGateway;

// Passwords an earlier version kept in the `password` column of `servers`,
// on their way to the credential store. Failures raise telvora::Error with
// SQLite's result code.
struct StoredPassword {
    QString Id;
    QString Host;
    QString Value;
};

// Every account whose column holds anything but `placeholder`, by id.
QList<StoredPassword> StoredPasswords(const SqlGateway& gateway, const QString& placeholder);
// Puts `placeholder` in the account's column, provided it still holds `value`.
void ClearStoredPassword(const SqlGateway& gateway, const QString& accountId, const QString& value,
                         const QString& placeholder);

} // namespace telvora
