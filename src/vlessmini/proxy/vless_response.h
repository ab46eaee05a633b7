// The server's VLESS response header (version, addons length N, N addon bytes) as a byte-level
// state machine: it takes header bytes from the front of whatever arrives and leaves the rest as
// payload. Progress is kept between calls, so the header may arrive in any number of pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace vlessmini {

class VlessResponseParser {
 public:
  // Takes header bytes from the front of `in` and returns how many it took; once done(), the
  // bytes after them are payload. Takes nothing after the header has been consumed.
  size_t consume(base::ByteView in);

  // The header has been consumed (the stream's `headerStripped`).
  bool done() const { return state_ == State::Done; }
  // The version byte as received; it is not compared with anything.
  uint8_t version() const { return version_; }

 private:
  enum class State { Version, AddonsLength, Addons, Done };
  State state_ = State::Version;
  uint8_t version_ = 0;
  size_t addonsLeft_ = 0;
};

}  // namespace vlessmini
