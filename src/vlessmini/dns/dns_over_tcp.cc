#include "vlessmini/dns/dns_over_tcp.h"

namespace vlessmini {

base::Result<base::Bytes> frameDnsQuery(base::ByteView query) {
  if (query.size() > 65535) return base::Error("dns: query longer than 65535 bytes");
  base::Bytes out;
  out.reserve(2 + query.size());
  base::ByteWriter(out).u16(static_cast<uint16_t>(query.size())).bytes(query);
  return out;
}

base::Result<std::optional<base::Bytes>> DnsTcpAnswerReader::take(base::ByteView in) {
  while (!in.empty()) {
    size_t used = 0;
    const Status st = feed(in, used);
    in = in.subspan(used);
    if (st == Status::Frame) {
      return std::optional<base::Bytes>(base::Bytes(frame().begin(), frame().end()));
    }
    if (st == Status::BadLength) return base::Error("dns over tcp: bad answer length");
  }
  return std::optional<base::Bytes>();
}

}  // namespace vlessmini
