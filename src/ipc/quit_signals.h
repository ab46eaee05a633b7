// SIGTERM and SIGINT as a quit request: while a QuitSignals object lives, either signal calls
// `onSignal` (on a thread of its own, never inside the signal handler) instead of ending the
// process, so the helper tears the tunnel down as it does for "/quit". The previous handlers come
// back when the object ends. One object at a time per process.
#pragma once

#include <functional>
#include <thread>

namespace ipc {

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void(int signo)> onSignal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the handlers could not be installed (the signals then keep their old meaning).
  bool active() const { return active_; }

 private:
  std::function<void(int)> onSignal_;
  int pipe_[2] = {-1, -1};  // the handler writes the signal number; the watcher reads it
  bool active_ = false;
  std::thread watcher_;
};

}  // namespace ipc
