// Whether a socket that libcurl is connecting has finished its TCP handshake. libcurl reports the
// connect and the TLS handshake only together; the two limits are told apart with this.
#pragma once

namespace backend {

bool socketConnected(long long fd);

}  // namespace backend
