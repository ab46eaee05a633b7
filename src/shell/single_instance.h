// One running application per user. The first process claims a Unix socket in the user's runtime
// folder ($XDG_RUNTIME_DIR, else a folder of its own under /tmp that only the user may use); a
// later start connects to it, asks the first to show its window, waits for the answer (at most
// 3 s) and ends without starting a controller. A socket left behind by a process that died is
// taken over, and so is one whose holder is letting it go (a quitting application releases its
// claim as soon as its window is gone, while it still finishes its shut-down). Works without a
// session bus.
//
// Threads: Claim on any thread; the shell watches fd() on its main thread and calls Answer when
// it becomes readable. The object closes and removes its socket when released or destroyed.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace shell {

class SingleInstance {
 public:
  // Claims `name` for this process. Gives nullptr when another process holds the name and has
  // been asked to show its window; an error when neither could be done.
  static base::Result<std::unique_ptr<SingleInstance>> Claim(const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket, readable when a later start knocks.
  int fd() const { return fd_; }
  // Takes one knock and confirms it; true when it asked for the window to be shown.
  bool Answer();
  // Gives the name up for a later start to claim, before this process has ended. The socket file
  // is removed before the listener closes, so a later start never removes a newer claim's file.
  // Idempotent; destruction does the same.
  void Release();

  const std::string& path() const { return path_; }

 private:
  SingleInstance(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Where the socket for `name` lives, creating the private folder when needed.
base::Result<std::string> instanceSocketPath(const std::string& name);

}  // namespace shell
