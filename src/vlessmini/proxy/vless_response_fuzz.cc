// Arbitrary server bytes through the response-header stripper and the UDP frame reader, whole and
// in pieces (the first byte chooses the piece size): the pieces must not change the outcome.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vlessmini/proxy/vless.h"
#include "vlessmini/proxy/vless_response.h"
#include "vlessmini/relay/udp_framing.h"

using namespace vlessmini;
using base::Bytes;
using base::ByteView;

namespace {

Bytes stripHeader(ByteView in, size_t piece, bool& done) {
  VlessResponseParser p;
  Bytes payload;
  for (size_t at = 0; at < in.size(); at += piece) {
    ByteView chunk = in.subspan(at, std::min(piece, in.size() - at));
    size_t used = p.consume(chunk);
    if (used > chunk.size()) __builtin_trap();
    payload.insert(payload.end(), chunk.begin() + static_cast<ptrdiff_t>(used), chunk.end());
  }
  done = p.done();
  return payload;
}

std::vector<Bytes> frames(ByteView in, size_t piece, bool& bad) {
  UdpFrameDecoder d;
  std::vector<Bytes> out;
  bad = false;
  for (size_t at = 0; at < in.size() && !bad; at += piece) {
    ByteView chunk = in.subspan(at, std::min(piece, in.size() - at));
    while (true) {
      size_t used = 0;
      auto st = d.feed(chunk, used);
      if (used > chunk.size()) __builtin_trap();
      chunk = chunk.subspan(used);
      if (st == FrameReader::Status::BadLength) {
        bad = true;
        break;
      }
      if (st == FrameReader::Status::NeedMore) break;
      if (d.frame().empty() || d.frame().size() > kUdpMaxDatagram) __builtin_trap();
      out.emplace_back(d.frame().begin(), d.frame().end());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 16 + 1;
  ByteView in(data + 1, size - 1);

  bool doneWhole = false, donePieces = false;
  if (stripHeader(in, in.size() + 1, doneWhole) != stripHeader(in, piece, donePieces) ||
      doneWhole != donePieces) {
    __builtin_trap();
  }

  bool badWhole = false, badPieces = false;
  if (frames(in, in.size() + 1, badWhole) != frames(in, piece, badPieces) || badWhole != badPieces) {
    __builtin_trap();
  }

  // The same bytes as a destination text: the header's size follows from its address type.
  std::string_view host(reinterpret_cast<const char*>(in.data()), in.size());
  auto h = buildVLESSHeader(host, 443, kCommandTCP, Uuid{});
  if (h.ok()) {
    size_t want = (*h)[21] == kAddressIPv4 ? 26 : (*h)[21] == kAddressIPv6 ? 38 : 23 + host.size();
    if (h->size() != want) __builtin_trap();
  }
  return 0;
}
