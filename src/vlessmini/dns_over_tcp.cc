#include "vlessmini/dns_over_tcp.h"

namespace vlessmini {

base::Result<base::Bytes> frameDnsQuery(base::ByteView query) {
  if (query.size() > 65535) return base::Error("dns: query longer than 65535 bytes");
  base::Bytes out;
  out.reserve(2 + query.size());
  base::ByteWriter(out).u16(static_cast<uint16_t>(query.size())).bytes(query);
  return out;
}

}  // namespace vlessmini
