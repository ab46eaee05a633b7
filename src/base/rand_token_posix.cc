#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include "base/hex.h"
#include "base/rand_token.h"
#include "base/sys_error.h"

namespace base {

Result<std::string> randToken() {
  unsigned char b[24];
  if (::getentropy(b, sizeof b) != 0) return sysError("getentropy");
  return hexEncode(ByteView(b, sizeof b));
}

}  // namespace base
