// The server name of a TLS ClientHello, read from the first bytes an app sends on a connection,
// for the ad-blocking check. Only what arrived is examined: the record and handshake lengths are
// not, so a hello cut short is scanned as far as its bytes go.
#pragma once

#include <string>

#include "base/bytes.h"

namespace vlessmini {

// The host name of the first entry of the server-name extension, lower case; empty when the bytes
// are not a ClientHello, end before that name, or an extension claims more bytes than remain.
std::string parseTLSSNI(base::ByteView data);

}  // namespace vlessmini
