#include "ipc/token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace ipc {

bool tokenMatches(std::string_view expected, std::string_view presented) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), b);
  bool same = CRYPTO_memcmp(a, b, sizeof a) == 0;
  return same && !expected.empty() && !presented.empty();
}

}  // namespace ipc
