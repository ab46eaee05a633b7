// Client: the control-plane client. Every call walks the endpoints until one answers: the primary
// host, the backup hosts learned from the remote configuration, then the pinned addresses (dialled
// on port 443 while TLS and HTTP carry a server name of their own). A 4xx answer ends the walk at
// once; anything else that fails moves on to the next endpoint.
//
// One Client serves the whole GUI process; any number of calls may run at once from worker
// threads. Destroy it only when no call is running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/context.h"
#include "backend/records.h"
#include "backend/settings.h"
#include "backend/transport.h"
#include "base/json.h"
#include "base/result.h"

namespace backend {

// The merge of two lists: elements of `a` then of `b`, each trimmed, empty ones and repeats
// dropped, first-seen order kept.
std::vector<std::string> mergeUnique(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

// The most of a response body that is read for an API call.
inline constexpr size_t kBodyLimit = 1 << 20;

class Client {
 public:
  // A client of the built-in control plane (with the environment's overrides, see settings.h).
  static std::unique_ptr<Client> New();
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- API calls (the caller's context bounds each of them)
  // GET "/app/config"; a tunnel MTU of 0 becomes 1280; learns the hosts and entries it lists.
  base::Result<AppConfig> Config(const Context& ctx);
  // GET "/servers/free".
  base::Result<ServerList> Servers(const Context& ctx);
  // GET "/support/tickets?app_user_id=…".
  base::Result<TicketList> SupportHistory(const Context& ctx, const std::string& appUserID);
  // POST "/support/tickets" with {"app_user_id","source":"desktop","text"}; the answer is not read.
  base::Status SupportTicket(const Context& ctx, const std::string& appUserID,
                             const std::string& text);
  // GET `path` into the file `dest`; unlike the API calls, a 4xx answer also moves on.
  base::Status DownloadFile(const Context& ctx, const std::string& path, const std::string& dest);

  // ---- The walk and its parts
  // Decodes a 2xx answer's JSON into the caller's record.
  using Decoder = std::function<std::optional<base::Error>(const base::Json&)>;

  // The walk over all endpoints ("do" is a keyword here).
  base::Status doRequest(const Context& ctx, const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, const Decoder* dest);
  template <class T>
  base::Status getJSON(const Context& ctx, const std::string& path, T& dest) {
    Decoder decode = [&dest](const base::Json& j) -> std::optional<base::Error> {
      T fresh;
      if (auto err = decodeJSON(j, fresh)) return err;
      dest = std::move(fresh);
      return std::nullopt;
    };
    return doRequest(ctx, "GET", path, std::nullopt, &decode);
  }
  // One request to one endpoint.
  base::Status attempt(const Context& ctx, HTTPClient& client, const std::string& url,
                       const std::string& method, const std::optional<std::string>& body,
                       const Decoder* dest);
  // One download from one endpoint.
  base::Status downloadAttempt(const Context& ctx, HTTPClient& client, const std::string& url,
                               const std::string& dest);
  // A fresh client that reaches `serverName` at `ip` on the pinned port.
  std::unique_ptr<HTTPClient> pinnedClient(const std::string& ip, const std::string& serverName,
                                           std::chrono::milliseconds overall) const;

  // Merges learned hosts and pinned entries into the lists (write lock).
  void learn(const std::vector<std::string>& hosts, const std::vector<std::string>& pinned);

  // Copies of the current lists.
  std::vector<std::string> backupHosts() const;
  std::vector<std::string> pinnedIPs() const;
  const std::string& primaryHost() const { return settings_.primaryHost; }
  PooledClient& domainClient() { return *domainClient_; }

 private:
  struct Endpoints {
    std::vector<std::string> hosts;   // primary, then backups
    std::vector<std::string> pinned;  // entries as stored
  };
  Endpoints snapshot() const;
  // "ip|name" → (ip, name); an entry without a bar gets the primary host as its name.
  std::pair<std::string, std::string> splitPinned(const std::string& entry) const;

  Settings settings_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> backupHosts_;  // guarded by mu_
  std::vector<std::string> pinnedIPs_;    // guarded by mu_; first entry is the built-in address
  std::unique_ptr<PooledClient> domainClient_;
};

}  // namespace backend
