// The server parameters' text forms (user id, base64url key, hex short id) and the DNS-over-TCP
// answer reader fed the same bytes in pieces of every size the input picks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vlessmini/base64url.h"
#include "vlessmini/dns_over_tcp.h"
#include "vlessmini/hex.h"
#include "vlessmini/vless.h"

using namespace vlessmini;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseUUID(text);
  if (auto b = decodeBase64URL(text); b.ok() && b->size() > size) __builtin_trap();
  if (auto h = hexDecode(text); h.ok() && h->size() * 2 > size) __builtin_trap();

  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the stream.
  const size_t piece = data[0] % 7 + 1;
  base::ByteView in(data + 1, size - 1);
  DnsTcpAnswerReader reader;
  while (!in.empty()) {
    size_t used = 0;
    auto st = reader.feed(in.subspan(0, std::min(piece, in.size())), used);
    if (used > piece) __builtin_trap();
    in = in.subspan(used);
    if (st == FrameReader::Status::Frame) {
      if (reader.frame().size() != reader.announced()) __builtin_trap();
      break;
    }
    if (st == FrameReader::Status::BadLength) break;
    if (used == 0) __builtin_trap();  // NeedMore must take what it was given
  }
  return 0;
}
