// Helpers shared by the tls tests: hex, a deterministic random source, an Ed25519 certificate
// made in memory, and a byte pump between two in-memory connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tls/connection.h"
#include "tls/crypto.h"

namespace tls::testing {

base::Bytes unhex(std::string_view hex);
std::string hex(base::ByteView b);

// A repeatable stream of bytes (SHA-256 in counter mode over a seed).
RandomSource seededRandom(uint64_t seed);

struct TestCert {
  base::Bytes der;
  Pkey key;
};
// A self-signed certificate for `cn` with a fresh Ed25519 key.
TestCert makeEd25519Cert(const std::string& cn);

// Moves everything `from` has to send into `to`. False when `to` failed on it.
bool deliver(Connection& from, Connection& to);

}  // namespace tls::testing
