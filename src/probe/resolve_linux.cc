// glibc's asynchronous getaddrinfo: the wait is bounded by gai_suspend and an unfinished request
// is cancelled (or, when already running, waited out only as long as the limit allows).
#include <netdb.h>

#include <cstring>

#include "probe/resolve.h"

namespace probe {

AddrInfoPtr resolveBefore(const std::string& host, int port,
                          std::chrono::steady_clock::time_point deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  gaicb req{};
  req.ar_name = host.c_str();
  req.ar_service = service.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
  for (;;) {
    int rc = ::gai_error(&req);
    if (rc == 0) return AddrInfoPtr(req.ar_result);
    if (rc != EAI_INPROGRESS) return nullptr;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::gai_suspend(list, 1, &ts);
  }
  // Out of time. A request that cannot be cancelled any more is still reading `req`, `host` and
  // `service`, which live on this stack: wait for it to end before returning.
  if (::gai_cancel(&req) == EAI_NOTCANCELED) {
    while (::gai_error(&req) == EAI_INPROGRESS) ::gai_suspend(list, 1, nullptr);
  }
  if (::gai_error(&req) == 0 && req.ar_result != nullptr) ::freeaddrinfo(req.ar_result);
  return nullptr;
}

}  // namespace probe
