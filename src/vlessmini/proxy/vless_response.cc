#include "vlessmini/proxy/vless_response.h"

#include <algorithm>

namespace vlessmini {

size_t VlessResponseParser::consume(base::ByteView in) {
  size_t used = 0;
  while (used < in.size() && state_ != State::Done) {
    switch (state_) {
      case State::Version:
        version_ = in[used++];
        state_ = State::AddonsLength;
        break;
      case State::AddonsLength:
        addonsLeft_ = in[used++];
        state_ = addonsLeft_ > 0 ? State::Addons : State::Done;
        break;
      case State::Addons: {
        size_t n = std::min(addonsLeft_, in.size() - used);
        used += n;
        addonsLeft_ -= n;
        if (addonsLeft_ == 0) state_ = State::Done;
        break;
      }
      case State::Done:
        break;
    }
  }
  return used;
}

}  // namespace vlessmini
