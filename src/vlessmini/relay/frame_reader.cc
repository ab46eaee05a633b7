#include "vlessmini/relay/frame_reader.h"

#include <algorithm>

namespace vlessmini {

FrameReader::FrameReader(size_t maxLength, bool allowEmpty)
    : maxLength_(maxLength), allowEmpty_(allowEmpty) {}

FrameReader::Status FrameReader::feed(base::ByteView in, size_t& used) {
  used = 0;
  frame_ = {};
  if (failed_) return Status::BadLength;
  while (lengthHave_ < 2) {
    if (used == in.size()) return Status::NeedMore;
    lengthBytes_[lengthHave_++] = in[used++];
    if (lengthHave_ == 2) {
      length_ = static_cast<uint16_t>(lengthBytes_[0] << 8 | lengthBytes_[1]);
      if ((length_ == 0 && !allowEmpty_) || length_ > maxLength_) {
        failed_ = true;
        return Status::BadLength;
      }
      body_.clear();
    }
  }
  size_t want = length_ - body_.size();
  size_t avail = in.size() - used;
  if (body_.empty() && avail >= want) {
    // The whole message is in the caller's bytes: hand it out without copying.
    frame_ = in.subspan(used, want);
    used += want;
    lengthHave_ = 0;
    return Status::Frame;
  }
  size_t take = std::min(want, avail);
  body_.insert(body_.end(), in.begin() + static_cast<ptrdiff_t>(used),
               in.begin() + static_cast<ptrdiff_t>(used + take));
  used += take;
  if (body_.size() < length_) return Status::NeedMore;
  frame_ = body_;
  lengthHave_ = 0;
  return Status::Frame;
}

}  // namespace vlessmini
