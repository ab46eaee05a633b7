// Test support for the update tests: a temporary folder, and the local service (the real
// quorvantis-devservice over HTTPS with a throw-away CA) on a free loopback port, serving the files
// its data file names. Everything is removed and the service ended with the objects.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/settings.h"
#include "base/json.h"
#include "test_ca.h"

extern char** environ;

namespace updatetest {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& prefix = "qv-update-test-") {
    std::string t = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A loopback port nothing listens on right now.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits (bounded) until `done` holds; true if it did.
template <class F>
bool waitFor(F done, milliseconds limit = milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

// The devservice's API on 127.0.0.1:<free port>. The data file names the files it serves; they
// are read at each request, so a test may rewrite them between requests.
class Service {
 public:
  // `data`: the data file's "download" and "download_linux" entries (absolute paths).
  Service(const std::string& macImage, const std::string& linuxArchive) {
    if (!ca_.ok()) {
      error_ = "test CA: " + ca_.error();
      return;
    }
    auto leaf = ca_.issue({"127.0.0.1"});
    if (leaf.cert.empty()) {
      error_ = "test CA: " + ca_.error();
      return;
    }
    base::Json data = base::Json::object();
    data["download"] = macImage;
    data["download_linux"] = linuxArchive;
    writeFile(dir_.path / "data.json", base::dumpIndented(data));
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = freePort();
      start({QV_DEVSERVICE_BIN, "api", "--listen", "127.0.0.1:" + std::to_string(port_), "--cert",
             leaf.cert, "--key", leaf.key, "--data", (dir_.path / "data.json").string()});
      if (pid_ > 0 && !waitFor([this] { return accepting(port_) || exited(); })) stop();
      if (exited()) pid_ = -1;
    }
    if (pid_ <= 0) error_ = "devservice did not start: " + log();
  }
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string log() const { return readFile(dir_.path / "service.log"); }
  std::string caFile() const { return ca_.caFile(); }

  // Settings of a client that reaches only this service: the primary host and the pinned entry
  // both lead here.
  backend::Settings settings() const {
    backend::Settings s;
    s.primaryHost = "127.0.0.1:" + std::to_string(port_);
    s.pinnedAddress = "127.0.0.1";
    s.pinnedPort = std::to_string(port_);
    s.caFile = ca_.caFile();
    return s;
  }

 private:
  void start(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = (dir_.path / "service.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitFor([this] { return exited(); }, milliseconds(3000))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  TempDir dir_{"qv-update-service-"};
  testsupport::TestCA ca_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace updatetest
