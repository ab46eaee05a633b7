// The three TLS 1.3 cipher suites and the AEAD that protects one direction of records.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "tls/crypto.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tls {

namespace suite {
constexpr uint16_t kAes128GcmSha256 = 0x1301;
constexpr uint16_t kAes256GcmSha384 = 0x1302;
constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;
}  // namespace suite

enum class Aead { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

struct CipherSuite {
  uint16_t id;
  Hash hash;
  Aead aead;
  size_t keyLen;
  const char* name;
};

// The suite with this code point, or null when it is not a TLS 1.3 suite this engine has.
const CipherSuite* findSuite(uint16_t id);

// Record sizes of RFC 8446 section 5.
constexpr size_t kRecordHeaderLen = 5;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kTagLen = 16;
constexpr size_t kNonceLen = 12;

// One direction of record protection: the traffic secret, its key and IV, the sequence number
// and one reusable cipher context, so sealing and opening allocate nothing.
class RecordProtection {
 public:
  RecordProtection();
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  // Keys this direction from a traffic secret; the sequence number starts at zero.
  base::Status install(const CipherSuite& suite, const Digest& secret, bool encrypt);
  // Moves to the next traffic secret (KeyUpdate).
  base::Status update();
  bool active() const { return suite_ != nullptr; }
  const Digest& secret() const { return secret_; }
  const CipherSuite* suite() const { return suite_; }
  uint64_t sequence() const { return seq_; }

  // Writes one protected record to `record`, which has room for 5 + plain.size() + 1 + 16
  // bytes: the header, then `plain` and the inner content type encrypted, then the tag. `plain`
  // may lie inside `record` at offset 5 (in place). Returns the whole record's length.
  base::Result<size_t> seal(uint8_t* record, ByteView plain, uint8_t contentType);
  // `record` is a whole protected record (header included). Decrypts in place after the header;
  // returns the TLSInnerPlaintext length.
  base::Result<size_t> open(uint8_t* record, size_t recordLen);

 private:
  void nonce(uint8_t out[kNonceLen]) const;

  const CipherSuite* suite_ = nullptr;
  bool encrypt_ = false;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Digest secret_;
  std::array<uint8_t, kNonceLen> iv_{};
  uint64_t seq_ = 0;
};

}  // namespace tls
