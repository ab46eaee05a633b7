// SipHash-2-4 (Aumasson and Bernstein): a keyed 64-bit hash, used where lwIP needs values an
// outsider cannot predict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace netstack {

using SipKey = std::array<uint8_t, 16>;

uint64_t sipHash24(const SipKey& key, const uint8_t* data, size_t len);

}  // namespace netstack
