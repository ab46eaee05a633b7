// DNS messages on a TCP stream (RFC 1035 section 4.2.2): a 2-byte big-endian length, then the
// message. One query goes out per stream and one answer comes back.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "vlessmini/relay/frame_reader.h"

namespace vlessmini {

// The query with its length in front, ready for one write. Fails for a query over 65535 bytes.
base::Result<base::Bytes> frameDnsQuery(base::ByteView query);

// Reads the answer's length and then exactly that many bytes. An announced length of 0 gives an
// empty answer, which the lookup then refuses as too short.
class DnsTcpAnswerReader : public FrameReader {
 public:
  DnsTcpAnswerReader() : FrameReader(65535, true) {}

  // Takes the bytes of one read from the server's stream: the answer once it is complete (any
  // bytes after it are ignored), nothing while more are needed, or the error
  // "dns over tcp: bad answer length" when the announced length is refused.
  base::Result<std::optional<base::Bytes>> take(base::ByteView in);
};

}  // namespace vlessmini
