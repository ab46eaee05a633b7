// Incremental reader of messages that each carry a 2-byte big-endian length in front, as the UDP
// relay and DNS over TCP put them on a server stream. Bytes may arrive split or joined in any way;
// each message comes out whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace vlessmini {

class FrameReader {
 public:
  enum class Status {
    NeedMore,   // every byte given was taken; the current message is not complete yet
    Frame,      // a message is complete: frame() until the next feed
    BadLength,  // the announced length is 0 (when not allowed) or above the limit; reading ends
  };

  FrameReader(size_t maxLength, bool allowEmpty);

  // Takes bytes from the front of `in` up to the end of the current message at most; `used` says
  // how many. After BadLength every later feed gives BadLength and takes nothing.
  Status feed(base::ByteView in, size_t& used);

  // The completed message. It may point into the bytes given to feed when the message lay whole
  // in them, so it is valid until the next feed and while those bytes live.
  base::ByteView frame() const { return frame_; }
  // The length announced by the message being read (or the refused one).
  uint16_t announced() const { return length_; }

 private:
  size_t maxLength_;
  bool allowEmpty_;
  bool failed_ = false;
  uint8_t lengthBytes_[2] = {0, 0};
  size_t lengthHave_ = 0;
  uint16_t length_ = 0;
  base::Bytes body_;
  base::ByteView frame_;
};

}  // namespace vlessmini
