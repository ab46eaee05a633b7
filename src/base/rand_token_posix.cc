#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/rand_token.h"

namespace base {

std::string hexLower(const unsigned char* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

Result<std::string> randToken() {
  unsigned char b[24];
  if (::getentropy(b, sizeof b) != 0) return Error(cat("getentropy: ", std::strerror(errno)));
  return hexLower(b, sizeof b);
}

}  // namespace base
