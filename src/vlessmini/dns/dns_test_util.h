// DNS queries for the tests.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace vlessmini::testing {

// A query with one question: `name` written label by label (no compression), then type and class
// IN, then `extra` (for example an additional record).
inline base::Bytes makeQuery(uint16_t id, std::string_view name, uint16_t type,
                             const base::Bytes& extra = {}) {
  base::Bytes q;
  base::ByteWriter w(q);
  w.u16(id).u16(0x0100).u16(1).u16(0).u16(0).u16(extra.empty() ? 0 : 1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    w.u8(static_cast<uint8_t>(label.size())).bytes(label);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  w.u8(0).u16(type).u16(1).bytes(extra);
  return q;
}

}  // namespace vlessmini::testing
