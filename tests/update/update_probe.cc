// A stand-in for the installed application in the update test. It logs its start with the version
// found beside it; version 1 then updates itself through the real self-update (the built-in key,
// the control plane from the environment) and ends, as the application does once the update has
// succeeded. Each line goes to the file QV_PROBE_LOG.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/self_update.h"
#include "backend/client.h"

namespace {

void logLine(const std::string& text) {
  const char* path = std::getenv("QV_PROBE_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << text << "\n";
}

}  // namespace

int main() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string version;
  std::ifstream(exe.parent_path() / "VERSION") >> version;
  logLine("started " + version);
  if (const char* prev = std::getenv("QV_PROBE_PREV_PID")) {
    bool alive = ::kill(static_cast<pid_t>(std::atoll(prev)), 0) == 0 || errno != ESRCH;
    logLine(alive ? "previous alive" : "previous gone");
  }
  if (version == "1") {
    ::setenv("QV_PROBE_PREV_PID", std::to_string(::getpid()).c_str(), 1);
    auto cp = backend::Client::New();
    auto st = app::selfUpdate(*cp);
    logLine(st.ok() ? "update ok" : "update error: " + st.error().message());
  }
  logLine("exiting " + version);
  return 0;
}
