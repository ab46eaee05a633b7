#include "app/update_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/format.h"
#include "base/hex.h"

#ifndef QV_UPDATE_PUBLIC_KEY
#error "QV_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace app {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

base::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::cat("open ", path, ": cannot read"));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error(base::cat("read ", path, ": failed"));
  return ss.str();
}

base::Result<Pkey> readPrivateKey(const std::string& pemFile) {
  auto pem = readAll(pemFile);
  if (!pem) return pem.error();
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return base::Error("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Error(base::cat(pemFile, ": not an Ed25519 private key in PEM form"));
  }
  return key;
}

base::Result<UpdateKey> rawPublicKey(EVP_PKEY* key) {
  UpdateKey out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    return base::Error("cannot read the public key");
  }
  return out;
}

}  // namespace

base::Result<UpdateKey> parseUpdateKey(std::string_view hex) {
  UpdateKey key{};
  if (hex.size() != key.size() * 2) {
    return base::Error(base::cat("update key must be ", key.size() * 2, " hex digits"));
  }
  auto bytes = base::hexDecode(hex);
  if (!bytes.ok()) return base::Error("update key is not hexadecimal");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string updateKeyHex(const UpdateKey& key) { return base::hexEncode(key); }

base::Result<UpdateKey> builtinUpdateKey() { return parseUpdateKey(QV_UPDATE_PUBLIC_KEY); }

base::Status verifyUpdateSignature(const std::string& file, const std::string& signatureFile,
                                   const UpdateKey& key) {
  auto sig = readAll(signatureFile);
  if (!sig) return sig.error();
  if (sig->size() != kUpdateSignatureSize) {
    return base::Error(
        base::cat("signature is ", sig->size(), " bytes, want ", kUpdateSignatureSize));
  }
  // Ed25519 signs the message in one piece, so the archive is read whole.
  auto data = readAll(file);
  if (!data) return data.error();
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pub || !ctx) return base::Error("cannot set up signature verification");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1) {
    return base::Error("cannot set up signature verification");
  }
  int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(data->data()), data->size());
  if (rc != 1) return base::Error("signature does not match");
  return base::ok();
}

base::Result<UpdateKey> generateUpdateKey(const std::string& pemFile) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1) {
    return base::Error("cannot generate an Ed25519 key");
  }
  Pkey key(raw);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Error("cannot encode the private key");
  }
  char* pem = nullptr;
  long len = BIO_get_mem_data(bio.get(), &pem);
  {
    // The file is made owner-only before the key goes into it.
    std::ofstream create(pemFile, std::ios::binary | std::ios::trunc);
    if (!create) return base::Error(base::cat("create ", pemFile, ": cannot write"));
  }
  std::error_code ec;
  fs::permissions(pemFile, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return base::Error(base::cat("chmod ", pemFile, ": ", ec.message()));
  std::ofstream out(pemFile, std::ios::binary | std::ios::trunc);
  out.write(pem, len);
  out.close();
  if (!out) return base::Error(base::cat("write ", pemFile, ": failed"));
  return rawPublicKey(key.get());
}

base::Result<UpdateKey> publicKeyOf(const std::string& pemFile) {
  auto key = readPrivateKey(pemFile);
  if (!key) return key.error();
  return rawPublicKey(key->get());
}

base::Result<std::string> signUpdate(const std::string& file, const std::string& pemFile) {
  auto key = readPrivateKey(pemFile);
  if (!key) return key.error();
  auto data = readAll(file);
  if (!data) return data.error();
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kUpdateSignatureSize, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data->data()), data->size()) != 1 ||
      len != sig.size()) {
    return base::Error("cannot sign");
  }
  return sig;
}

}  // namespace app
