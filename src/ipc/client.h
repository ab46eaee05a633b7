// The GUI's side of the control protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "ipc/records.h"

namespace ipc {

// The detail of an error for an answer outside 200..299 (find it with err.As<HelperStatus>()).
struct HelperStatus {
  int code;
};

// The detail of an error for a helper port held by a process of another user than the one the
// client requires (find it with err.As<ForeignListener>()). Nothing was sent on the connection.
struct ForeignListener {
  uint32_t uid;
};

class Client {
 public:
  // `addr` such as "127.0.0.1:47000"; requests go to "http://" + addr.
  Client(const std::string& addr, std::string token);

  base::Status Ping();
  base::Status Connect(const session::Params& p);
  base::Status Disconnect();
  base::Result<StatusResponse> Status();
  base::Status Quit();

  const std::string& base() const { return base_; }

  // Limits of every request; tests shorten the time limit.
  static constexpr size_t kMaxAnswer = 1 << 20;
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  // The user that must own the helper's end of every connection before a request (and its
  // token) is sent on it: root unless changed; none skips the check.
  void setRequiredOwner(std::optional<uint32_t> uid) { owner_ = uid; }

 private:
  // One request: the answer body (at most kMaxAnswer bytes of it) for a 2xx status, else the
  // error "helper METHOD PATH: CODE BODY".
  base::Result<std::string> call(const char* method, const char* path,
                                 const std::optional<base::Json>& body);

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeLimit_{90000};
  std::optional<uint32_t> owner_ = 0;
};

Client NewClient(const std::string& addr, const std::string& token);

}  // namespace ipc
