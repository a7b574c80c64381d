#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable GoogleTest failure output for Qt values (otherwise they print as
// raw bytes). Found by argument-dependent lookup, so including is enough.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& value, std::ostream* os)
{
    *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QStringList& value, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < value.size(); ++i)
        *os << (i ? ", \"" : "\"") << value[i].toStdString() << '"';
    *os << '}';
}
inline void PrintTo(const QByteArray& value, std::ostream* os)
{
    *os << '[' << value.toHex(' ').toUpper().toStdString() << ']';
}
QT_END_NAMESPACE
