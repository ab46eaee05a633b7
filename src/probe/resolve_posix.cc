// The system resolver call cannot be interrupted, so it runs on a thread of its own that owns its
// inputs and result through a shared record: giving up on it at the deadline leaves nothing
// dangling, and the thread frees a late result itself when nobody waits for it any more.
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "probe/resolve.h"

namespace probe {
namespace {

struct Lookup {
  std::string host, service;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  addrinfo* result = nullptr;
};

}  // namespace

AddrInfoPtr resolveBefore(const std::string& host, int port,
                          std::chrono::steady_clock::time_point deadline) {
  auto l = std::make_shared<Lookup>();
  l->host = host;
  l->service = std::to_string(port);
  std::thread([l] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(l->host.c_str(), l->service.c_str(), &hints, &res) != 0) res = nullptr;
    std::lock_guard<std::mutex> lock(l->mu);
    if (l->abandoned) {
      if (res != nullptr) ::freeaddrinfo(res);
      return;
    }
    l->result = res;
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(l->mu);
  if (!l->cv.wait_until(lock, deadline, [&] { return l->done; })) {
    l->abandoned = true;
    return nullptr;
  }
  return AddrInfoPtr(l->result);
}

}  // namespace probe
