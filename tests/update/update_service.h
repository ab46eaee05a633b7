// Test support for the update tests: a temporary folder, and the local service (the real
// quorvantis-devservice over HTTPS with a throw-away CA) on a free loopback port, serving the files
// its data file names. Everything is removed and the service ended with the objects.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/settings.h"
#include "base/json.h"
#include "eventually.h"
#include "local_api.h"
#include "test_ca.h"
#include "test_files.h"

namespace updatetest {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testsupport::readFile;
using testsupport::writeFile;

struct TempDir : testsupport::TempDir {
  explicit TempDir(const std::string& prefix = "qv-update-test-") : testsupport::TempDir(prefix) {}
};

// How long the update tests wait for what a child process does.
inline constexpr milliseconds kChildWait{10000};

// The devservice's API on 127.0.0.1:<free port>. The data file names the files it serves; they
// are read at each request, so a test may rewrite them between requests.
class Service {
 public:
  // `data`: the data file's "download" and "download_linux" entries (absolute paths); each
  // download answer waits `downloadDelay` before it starts.
  Service(const std::string& macImage, const std::string& linuxArchive,
          milliseconds downloadDelay = milliseconds(0)) {
    base::Json data = base::Json::object();
    data["download"] = macImage;
    data["download_linux"] = linuxArchive;
    data["download_delay_seconds"] = static_cast<double>(downloadDelay.count()) / 1000;
    api_ = std::make_unique<testsupport::LocalAPI>(QV_DEVSERVICE_BIN, ca_, data, dir_.path());
    if (!api_->ok()) error_ = api_->error();
  }

  const std::string& error() const { return error_; }
  int port() const { return api_->port(); }
  std::string log() const { return api_->output(); }
  std::string caFile() const { return ca_.caFile(); }

  // Settings of a client that reaches only this service: the primary host and the pinned entry
  // both lead here.
  backend::Settings settings() const {
    backend::Settings s;
    s.primaryHost = api_->host();
    s.pinnedAddress = "127.0.0.1";
    s.pinnedPort = std::to_string(port());
    s.caFile = ca_.caFile();
    return s;
  }

 private:
  TempDir dir_{"qv-update-service-"};
  testsupport::TestCA ca_;
  std::unique_ptr<testsupport::LocalAPI> api_;  // ended first, before its folder goes
  std::string error_;
};

}  // namespace updatetest
