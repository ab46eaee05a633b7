#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ipc/quit_signals.h"

namespace ipc {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
std::atomic<int> gWriteFd{-1};
struct sigaction gOld[2];

// Only async-signal-safe work here: one byte into the pipe.
void onQuitSignal(int signo) {
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int expected = -1;
  if (!gWriteFd.compare_exchange_strong(expected, pipe_[1])) return;  // another one is active
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &gOld[i]);
  active_ = true;
  watcher_ = std::thread([this] {
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      unsigned char b = 0;
      ssize_t n = ::read(pipe_[0], &b, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero (the write end closed by the destructor) ends the watcher.
      if (n <= 0 || b == 0) return;
      onSignal_(b);
    }
  });
}

QuitSignals::~QuitSignals() {
  if (active_) {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &gOld[i], nullptr);
    gWriteFd.store(-1);
    unsigned char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
    watcher_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace ipc
