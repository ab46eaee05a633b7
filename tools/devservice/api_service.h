// The control-plane API of the local service: remote configuration, server list, support tickets
// and the update download, from a JSON data file that can be edited by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace httplib {
class Server;
}

namespace devservice {

class ApiService {
 public:
  // Reads the data file: {"config": {...}, "servers": [...], "download": "file name relative to
  // the data file", "download_linux": "signed archive, its signature beside it as NAME.sig",
  // "admin_reply": "text", "reply_after_seconds": 3, "download_delay_seconds": 0 (a slow
  // download: each download answer waits this long before it starts)}.
  static base::Result<ApiService> load(const std::string& dataFile);

  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;
  ApiService(ApiService&& other) noexcept;

  // Installs the routes on `server`. The service must outlive it.
  void mount(httplib::Server& server);

 private:
  ApiService() = default;

  struct Ticket {
    int64_t id = 0;
    std::string appUserID;
    base::Json json;  // the record as answered
    std::chrono::steady_clock::time_point created;
    bool answered = false;
  };

  // Adds the support team's reply to tickets that have waited long enough (caller holds mu_).
  void replyDueLocked();

  base::Json config_;
  base::Json servers_;
  std::string downloadPath_;
  std::string linuxPath_;
  std::string adminReply_;
  std::chrono::milliseconds replyAfter_{3000};
  std::chrono::milliseconds downloadDelay_{0};

  std::mutex mu_;
  std::vector<Ticket> tickets_;  // guarded by mu_
  int64_t nextID_ = 1;           // guarded by mu_
};

}  // namespace devservice
