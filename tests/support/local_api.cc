#include "local_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_port.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  spawnError_ = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  if (spawnError_ != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ChildProcess::output() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::waitOutput(const std::string& text, milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return output().find(text) != std::string::npos;
}

LocalAPI::LocalAPI(const std::string& devserviceBin, TestCA& ca, const base::Json& data,
                   const fs::path& dir) {
  if (!ca.ok()) {
    error_ = ca.error();
    return;
  }
  auto leaf = ca.issue({"127.0.0.1"});
  if (leaf.cert.empty()) {
    error_ = ca.error();
    return;
  }
  fs::create_directories(dir);
  fs::path dataFile = dir / "api-data.json";
  std::ofstream(dataFile) << base::dumpIndented(data);
  // A port that was free a moment ago may be taken meanwhile: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    std::string listen = host();
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{devserviceBin, "api", "--listen", listen, "--cert", leaf.cert,
                                 "--key", leaf.key, "--data", dataFile.string()},
        dir / "api.log");
    if (child_->started() && child_->waitOutput("listening " + listen, milliseconds(5000))) {
      error_.clear();
      return;
    }
    if (!child_->started()) {
      // Say why, and give a passing shortage (processes, memory) a moment before the next try.
      error_ = "devservice api did not start: " + std::string(std::strerror(child_->spawnError()));
      child_.reset();
      std::this_thread::sleep_for(milliseconds(200));
      continue;
    }
    error_ = "devservice api did not start: " + child_->output();
    child_.reset();
  }
}

}  // namespace testsupport
