#include "tls/cipher_suite.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

namespace tls {

namespace {

constexpr CipherSuite kSuites[] = {
    {suite::kAes128GcmSha256, Hash::kSha256, Aead::kAes128Gcm, 16, "TLS_AES_128_GCM_SHA256"},
    {suite::kAes256GcmSha384, Hash::kSha384, Aead::kAes256Gcm, 32, "TLS_AES_256_GCM_SHA384"},
    {suite::kChacha20Poly1305Sha256, Hash::kSha256, Aead::kChacha20Poly1305, 32,
     "TLS_CHACHA20_POLY1305_SHA256"},
};

// Fetched once: an implicit fetch on every key change would search the provider tables.
const EVP_CIPHER* cipherFor(Aead a) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (a) {
    case Aead::kAes128Gcm: return aes128;
    case Aead::kAes256Gcm: return aes256;
    case Aead::kChacha20Poly1305: return chacha;
  }
  return nullptr;
}

}  // namespace

const CipherSuite* findSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

RecordProtection::RecordProtection() : ctx_(EVP_CIPHER_CTX_new()) {}
RecordProtection::~RecordProtection() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(&secret_, sizeof secret_);
}

base::Status RecordProtection::install(const CipherSuite& suite, const Digest& secret, bool encrypt) {
  uint8_t key[32];
  hkdfExpandLabel(suite.hash, secret.view(), "key", {}, std::span<uint8_t>(key, suite.keyLen));
  hkdfExpandLabel(suite.hash, secret.view(), "iv", {}, iv_);
  const EVP_CIPHER* cipher = cipherFor(suite.aead);
  bool ok = cipher != nullptr && ctx_ != nullptr &&
            EVP_CIPHER_CTX_reset(ctx_) == 1 &&
            EVP_CipherInit_ex(ctx_, cipher, nullptr, key, iv_.data(), encrypt ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    suite_ = nullptr;
    return base::Error("tls: cipher init: " + opensslErrorText());
  }
  suite_ = &suite;
  encrypt_ = encrypt;
  secret_ = secret;
  seq_ = 0;
  return base::ok();
}

base::Status RecordProtection::update() {
  if (suite_ == nullptr) return base::Error("tls: key update without keys");
  Digest next;
  next.len = hashLen(suite_->hash);
  hkdfExpandLabel(suite_->hash, secret_.view(), "traffic upd", {},
                  std::span<uint8_t>(next.bytes.data(), next.len));
  auto st = install(*suite_, next, encrypt_);
  OPENSSL_cleanse(&next, sizeof next);
  return st;
}

void RecordProtection::nonce(uint8_t out[kNonceLen]) const {
  std::memcpy(out, iv_.data(), kNonceLen);
  for (int i = 0; i < 8; ++i) out[kNonceLen - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

base::Result<size_t> RecordProtection::seal(uint8_t* record, ByteView plain, uint8_t contentType) {
  if (suite_ == nullptr) return base::Error("tls: no write keys");
  if (seq_ == UINT64_MAX) return base::Error("tls: record sequence number exhausted");
  size_t innerLen = plain.size() + 1;
  size_t bodyLen = innerLen + kTagLen;
  record[0] = 23;  // application_data: the real type is inside
  record[1] = 0x03;
  record[2] = 0x03;
  record[3] = static_cast<uint8_t>(bodyLen >> 8);
  record[4] = static_cast<uint8_t>(bodyLen);
  uint8_t iv[kNonceLen];
  nonce(iv);
  int n = 0, m = 0, f = 0;
  uint8_t* body = record + kRecordHeaderLen;
  // Encrypting straight from the caller's bytes saves copying them into the record first.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, record, kRecordHeaderLen) != 1 ||
      (!plain.empty() &&
       EVP_CipherUpdate(ctx_, body, &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_CipherUpdate(ctx_, body + plain.size(), &m, &contentType, 1) != 1 ||
      EVP_CipherFinal_ex(ctx_, body + innerLen, &f) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, body + innerLen) != 1) {
    return base::Error("tls: seal: " + opensslErrorText());
  }
  ++seq_;
  return kRecordHeaderLen + bodyLen;
}

base::Result<size_t> RecordProtection::open(uint8_t* record, size_t recordLen) {
  if (suite_ == nullptr) return base::Error("tls: no read keys");
  if (recordLen < kRecordHeaderLen + kTagLen) return base::Error("tls: record too short to decrypt");
  if (seq_ == UINT64_MAX) return base::Error("tls: record sequence number exhausted");
  size_t ctLen = recordLen - kRecordHeaderLen - kTagLen;
  uint8_t iv[kNonceLen];
  nonce(iv);
  int n = 0;
  uint8_t* body = record + kRecordHeaderLen;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, body + ctLen) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, record, kRecordHeaderLen) != 1 ||
      EVP_CipherUpdate(ctx_, body, &n, body, static_cast<int>(ctLen)) != 1 ||
      EVP_CipherFinal_ex(ctx_, body + n, &n) != 1) {
    ERR_clear_error();
    return base::Error("tls: bad record MAC");
  }
  ++seq_;
  return ctLen;
}

}  // namespace tls
