#include "mqtt/client/ClientID.h"

namespace telvora {

QString GeneratedClientID(const QDateTime& aNow)
{
    static const QDate epoch(1899, 12, 30);
    const qint64 day = epoch.daysTo(aNow.date());
    const qint64 tenths = aNow.time().msecsSinceStartOfDay() / 100;
    return QStringLiteral("CID%1%2")
        .arg(day, 5, 16, QLatin1Char('0'))
        .arg(tenths, 7, 16, QLatin1Char('0'))
        .toUpper();
}

} // namespace telvora
