#include "core/CoreFunctions.h"

#include "core/IMqttClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSysInfo>

QString DateTimeStr(const QDateTime& when)
{
    if (!when.isValid())
        return {};
    // A stamp read back with a zone ("Z", "+01:00") is shown on the user's clock too.
    const QDateTime local = when.toLocalTime();
    const QLocale locale = QLocale::system();
    const QString date = locale.toString(local.date(), QLocale::ShortFormat);
    if (local.time() == QTime(0, 0))
        return date;
    return date + QLatin1Char(' ') + locale.toString(local.time(), QLocale::LongFormat);
}

QString DateTimeStr(const QVariant& when)
{
    if (when.isNull() || !when.isValid())
        return {};
    if (when.typeId() == QMetaType::QDateTime)
        return DateTimeStr(when.toDateTime());
    // The history keeps dates as ISO text; anything else is shown as it was stored.
    const QString text = when.toString();
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return parsed.isValid() ? DateTimeStr(parsed) : text;
}

QString NowStr()
{
    // Every log line starts with this stamp, and the local time and the
    // system locale cost a look at the time zone file each; the text only
    // changes once a second.
    thread_local qint64 second = -1;
    thread_local QString text;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (now != second) {
        text = DateTimeStr(QDateTime::fromMSecsSinceEpoch(now * 1000));
        second = now;
    }
    return text;
}

QString MqttStr(const telvora::IMqttClient& client)
{
    return MqttStr(client.Host(), client.Port(), client.Username());
}

QString MqttStr(const QString& host, int port, const QString& username)
{
    return QStringLiteral(" %1:%2(%3) ").arg(host, QString::number(port), username);
}

QString Domain(const QString& userName)
{
    const qsizetype at = userName.indexOf(QLatin1Char('\\'));
    return at < 0 ? QString() : userName.left(at);
}

QString Username(const QString& userName)
{
    const qsizetype at = userName.indexOf(QLatin1Char('\\'));
    return at < 0 ? userName : userName.mid(at + 1);
}

QString EnDeCrypt(const QString& text)
{
    QString out(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = QChar(char16_t(0xFFFF - text[i].unicode()));
    return out;
}

namespace telvora {

QString OrderedJsonObject(const QList<std::pair<QString, QString>>& members)
{
    const auto quoted = [](const QString& s) {
        // QJsonDocument does the escaping; strip the array brackets around it.
        const QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(a.mid(1, a.size() - 2));
    };
    QString out = QStringLiteral("{");
    for (qsizetype i = 0; i < members.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(',');
        out += quoted(members[i].first) + QLatin1Char(':') + quoted(members[i].second);
    }
    return out + QLatin1Char('}');
}

QString ComputerName()
{
    return QSysInfo::machineHostName();
}

} // namespace telvora
