// Desktop notifications (Linux: the freedesktop notification service on the session bus; macOS:
// the user notification centre). Each new one replaces the one shown before, so the desktop holds
// at most one of ours. Made and used on the shell's main thread; without a notification service
// a notice is dropped.
#pragma once

#include <memory>
#include <string>

namespace shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Show(const std::string& title, const std::string& body) = 0;
  static std::unique_ptr<Notifier> Create();
};

}  // namespace shell
