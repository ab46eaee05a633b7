#include "tls/test_util.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace tls::testing {

base::Bytes unhex(std::string_view hex) {
  base::Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    int v = nib(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string hex(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

RandomSource seededRandom(uint64_t seed) {
  auto counter = std::make_shared<uint64_t>(0);
  return [seed, counter](std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      uint8_t in[16];
      std::memcpy(in, &seed, 8);
      std::memcpy(in + 8, counter.get(), 8);
      ++*counter;
      Digest d = hashOf(Hash::kSha256, base::ByteView(in, 16));
      size_t n = std::min(d.len, out.size() - done);
      std::memcpy(out.data() + done, d.bytes.data(), n);
      done += n;
    }
  };
}

TestCert makeEd25519Cert(const std::string& cn) {
  TestCert out;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  out.key.reset(key);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key, nullptr);
  int len = i2d_X509(x.get(), nullptr);
  out.der.resize(static_cast<size_t>(len));
  unsigned char* p = out.der.data();
  i2d_X509(x.get(), &p);
  return out;
}

bool deliver(Connection& from, Connection& to) {
  while (!from.output().empty()) {
    base::ByteView out = from.output();
    std::span<uint8_t> space = to.readBuffer();
    size_t n = std::min(out.size(), space.size());
    std::memcpy(space.data(), out.data(), n);
    from.consumeOutput(n);
    if (!to.received(n)) return false;
    if (n == 0) return false;
  }
  return true;
}

}  // namespace tls::testing
