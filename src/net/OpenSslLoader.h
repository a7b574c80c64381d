#pragma once

#include <QString>

namespace telvora {

// The link's TLS library is loaded on first use, not at start: most accounts
// speak plain TCP, and loading and relocating OpenSSL costs every start a few
// milliseconds. The OpenSSL calls of TlsStream.cpp resolve to forwarders
// (OpenSslLoader.cpp) that call into the library loaded here.
//
// Loads the library once; false with the reason when it cannot be loaded or
// lacks a call the link makes. Safe from any thread.
bool LoadOpenSsl(QString* problem = nullptr);

} // namespace telvora
