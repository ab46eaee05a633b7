// Signatures of Linux update archives: Ed25519 over the whole archive file, kept in a separate file
// of 64 raw bytes. The executable trusts one public key, fixed when it is built; the release
// tooling makes key pairs (PKCS #8 PEM private keys) and signs with them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app {

using UpdateKey = std::array<uint8_t, 32>;
inline constexpr size_t kUpdateSignatureSize = 64;

// 64 hexadecimal digits as a key.
base::Result<UpdateKey> parseUpdateKey(std::string_view hex);
std::string updateKeyHex(const UpdateKey& key);

// The key this executable was built to trust.
base::Result<UpdateKey> builtinUpdateKey();

// Checks that `signatureFile` holds a valid signature of the file `file` by `key`.
base::Status verifyUpdateSignature(const std::string& file, const std::string& signatureFile,
                                   const UpdateKey& key);

// ---- Release tooling and tests
// Writes a fresh private key to `pemFile` (owner-only) and returns its public key.
base::Result<UpdateKey> generateUpdateKey(const std::string& pemFile);
// The public key of a PEM private key file.
base::Result<UpdateKey> publicKeyOf(const std::string& pemFile);
// The 64-byte signature of the file `file` by the PEM private key in `pemFile`.
base::Result<std::string> signUpdate(const std::string& file, const std::string& pemFile);

}  // namespace app
