#pragma once
// Plain socket calls the test peers share: everything on 127.0.0.1, every
// wait bounded.
#include <QByteArray>
#include <QtGlobal>

#include <netinet/in.h>

namespace telvora::test {

sockaddr_in loopbackAddress(quint16 port);
// A non-blocking listening socket on 127.0.0.1:`port` (0: a free one, written
// to `bound`); -1 when it cannot be had.
int listenOnLoopback(quint16 port, quint16& bound);
// Writes all bytes within 5 s; false when the peer is gone or does not read.
bool sendAll(int fd, const QByteArray& bytes);
// Appends what a non-blocking socket holds now; false at the end of the
// stream or on an error.
bool readAvailable(int fd, QByteArray& into);

} // namespace telvora::test
