// Test support for the GUI side: a child process with its output in a file, and the local
// control-plane service (quorvantis-devservice api) over real HTTPS on a loopback port, with a
// certificate from a throw-away CA.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "test_ca.h"

namespace testsupport {

// A child process whose standard output and error go to `log`; ended (TERM, then KILL after 3 s)
// with the object.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The error number of a start that failed; 0 otherwise.
  int spawnError() const { return spawnError_; }
  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits (bounded) until the output holds `text`.
  bool waitOutput(const std::string& text, std::chrono::milliseconds limit) const;
  void stop();

 private:
  pid_t pid_ = -1;
  int spawnError_ = 0;
  std::filesystem::path log_;
};

// quorvantis-devservice api on 127.0.0.1 with a port of its own, serving `data` (the data file's
// JSON) with a certificate for 127.0.0.1 issued by `ca`.
class LocalAPI {
 public:
  LocalAPI(const std::string& devserviceBin, TestCA& ca, const base::Json& data,
           const std::filesystem::path& dir);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "127.0.0.1:PORT", as the control-plane client's primary host.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void stop() { child_.reset(); }
  std::string output() const { return child_ ? child_->output() : ""; }

 private:
  int port_ = 0;
  std::string error_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace testsupport
