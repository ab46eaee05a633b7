// The GUI's side of the control protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "ipc/records.h"
#include "ipc/unix_socket.h"

namespace ipc {

// The detail of an error for an answer outside 200..299 (find it with err.As<HelperStatus>()).
struct HelperStatus {
  int code;
};


class Client {
 public:
  // `addr` "unix:PATH" (the helper's socket: its folder must be root's and the listener root,
  // or the required owner below) or a loopback TCP address such as "127.0.0.1:47000" (the owner
  // of the helper's end is looked up through the system); requests go to "http://" + addr.
  Client(const std::string& addr, std::string token);

  base::Status Ping();
  base::Status Connect(const session::Params& p);
  // Replaces the bypass rules of the running session (POST "/bypass", the body the record's
  // "bypass" object). Errors as for every request: "helper POST /bypass: 409 not connected"
  // without a session, 400 and the text naming the first bad entry (HelperStatus gives the code).
  base::Status SetBypass(const session::Bypass& rules);
  // Puts this process into the group of programs outside the tunnel (POST "/outside", no body;
  // the helper takes the process from the socket). "helper POST /outside: 409 not connected"
  // without a session.
  base::Status Outside();
  base::Status Disconnect();
  base::Result<StatusResponse> Status();
  base::Status Quit();

  const std::string& base() const { return base_; }

  // Limits of every request; tests shorten the time limit.
  static constexpr size_t kMaxAnswer = 1 << 20;
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  // The user that must own the helper's end of every connection before a request (and its
  // token) is sent on it: root unless changed; none skips the check over TCP and means this
  // process's own user on the socket.
  void setRequiredOwner(std::optional<uint32_t> uid) { owner_ = uid; }

 private:
  // One request: the answer body (at most kMaxAnswer bytes of it) for a 2xx status, else the
  // error "helper METHOD PATH: CODE BODY".
  base::Result<std::string> call(const char* method, const char* path,
                                 const std::optional<base::Json>& body);

  std::string base_;
  std::string socketPath_;  // empty: TCP
  std::string token_;
  std::chrono::milliseconds timeLimit_{90000};
  std::optional<uint32_t> owner_ = 0;
};

Client NewClient(const std::string& addr, const std::string& token);

}  // namespace ipc
