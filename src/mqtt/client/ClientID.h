#pragma once

#include <QDateTime>
#include <QString>

namespace telvora {

// The id a client without one connects with: "CID", the local date as a day
// number from 30 December 1899 (at least five upper-case hex digits), then the
// tenths of seconds since local midnight (at least seven). 15 characters today.
QString GeneratedClientID(const QDateTime& aNow);

} // namespace telvora
