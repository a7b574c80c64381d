#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

namespace telvora {
class IMqttClient;
}

// Free functions of the application core.

// A moment as the log and the bubbles show it: the user's short date, a blank,
// the long time; the time is left out when the moment is exactly midnight.
QString DateTimeStr(const QDateTime& when);
// DateTimeStr of a stored value: a date, text (shown as it is) or null (empty).
QString DateTimeStr(const QVariant& when);
// DateTimeStr of the current local time.
QString NowStr();
// " host:port(username) ": begins and ends with a blank.
QString MqttStr(const telvora::IMqttClient& client);
// The same for an account's host, port and user name (what its client will be given).
QString MqttStr(const QString& host, int port, const QString& username);
// A user name written DOMAIN\user, split at its first backslash.
QString Domain(const QString& userName);
QString Username(const QString& userName);
// The old reversible password scramble: every UTF-16 code unit complemented.
// Kept to read passwords that an earlier version left in the database.
QString EnDeCrypt(const QString& text);

namespace telvora {
// A JSON object text with string members in the given order (QJsonObject sorts
// its keys, and peers see the members in the order they are written).
QString OrderedJsonObject(const QList<std::pair<QString, QString>>& members);
// The name of this computer as the system reports it; empty when it cannot be
// read. The only place that asks the platform for it.
QString ComputerName();
}
