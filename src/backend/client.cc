#include "backend/client.h"

#include <mutex>

#include "backend/http_error.h"
#include "backend/text.h"
#include "base/format.h"

namespace backend {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps the first kBodyLimit bytes of an answer; stops reading past them.
class CappedBody final : public ResponseSink {
 public:
  bool begin(const ResponseHead&) override { return true; }
  bool write(std::string_view data) override {
    size_t room = kBodyLimit - body.size();
    body.append(data.substr(0, room));
    return data.size() <= room && body.size() < kBodyLimit;
  }
  std::string body;
};

ClientOptions domainOptions(const Settings& s) {
  ClientOptions o;
  o.overall = seconds(12);
  o.handshakeLimit = seconds(8);
  o.envProxy = false;
  o.http2 = true;
  o.caFile = s.caFile;
  o.maxIdle = 4;
  o.idleTimeout = seconds(30);
  return o;
}

}  // namespace

std::vector<std::string> mergeUnique(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& raw) {
    std::string s = trimSpace(raw);
    if (s.empty()) return;
    for (const auto& kept : out) {
      if (kept == s) return;
    }
    out.push_back(std::move(s));
  };
  for (const auto& s : a) add(s);
  for (const auto& s : b) add(s);
  return out;
}

std::unique_ptr<Client> Client::New() { return std::make_unique<Client>(defaultSettings()); }

Client::Client(Settings settings)
    : settings_(std::move(settings)),
      pinnedIPs_{trimSpace(settings_.pinnedAddress)},
      domainClient_(std::make_unique<PooledClient>(domainOptions(settings_))) {}

Client::~Client() = default;

Client::Endpoints Client::snapshot() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  Endpoints e;
  e.hosts.reserve(1 + backupHosts_.size());
  e.hosts.push_back(settings_.primaryHost);
  e.hosts.insert(e.hosts.end(), backupHosts_.begin(), backupHosts_.end());
  e.pinned = pinnedIPs_;
  return e;
}

std::pair<std::string, std::string> Client::splitPinned(const std::string& entry) const {
  size_t bar = entry.find('|');
  if (bar == std::string::npos) return {entry, settings_.primaryHost};
  return {entry.substr(0, bar), entry.substr(bar + 1)};
}

std::vector<std::string> Client::backupHosts() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return backupHosts_;
}

std::vector<std::string> Client::pinnedIPs() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return pinnedIPs_;
}

void Client::learn(const std::vector<std::string>& hosts, const std::vector<std::string>& pinned) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  backupHosts_ = mergeUnique(backupHosts_, hosts);
  // The built-in address stays first; newly delivered entries come next, in their order, then
  // the ones known before that were not delivered again.
  std::vector<std::string> rest(pinned);
  rest.insert(rest.end(), pinnedIPs_.begin() + 1, pinnedIPs_.end());
  pinnedIPs_ = mergeUnique({pinnedIPs_.front()}, rest);
}

std::unique_ptr<HTTPClient> Client::pinnedClient(const std::string& ip,
                                                 const std::string& serverName,
                                                 milliseconds overall) const {
  (void)serverName;  // the URL carries it, and with it the TLS server name and the Host header
  ClientOptions o;
  o.overall = overall;
  o.connectLimit = seconds(8);
  o.handshakeLimit = seconds(8);
  o.envProxy = false;
  o.http2 = false;
  o.connectTo = hostPort(ip, settings_.pinnedPort);
  o.caFile = settings_.caFile;
  return std::make_unique<FreshClient>(std::move(o));
}

base::Status Client::attempt(const Context& ctx, HTTPClient& client, const std::string& url,
                             const std::string& method, const std::optional<std::string>& body,
                             const Decoder* dest) {
  Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.push_back("Accept: application/json");
  if (body) req.headers.push_back("Content-Type: application/json");

  CappedBody sink;
  auto head = client.send(ctx, req, sink);
  if (!head) return head.error();
  if (head->status >= 200 && head->status <= 299) {
    if (dest != nullptr) {
      auto parsed = base::parseStrict(sink.body);
      if (!parsed) return base::Error::Wrap(base::cat("decode ", url), parsed.error());
      if (auto err = (*dest)(*parsed)) return base::Error::Wrap(base::cat("decode ", url), *err);
    }
    return base::ok();
  }
  return newHTTPError(head->status, trimSpace(sink.body));
}

base::Status Client::doRequest(const Context& ctx, const std::string& method,
                               const std::string& path, const std::optional<std::string>& body,
                               const Decoder* dest) {
  Endpoints ep = snapshot();
  std::optional<base::Error> last;
  for (const auto& host : ep.hosts) {
    auto st = attempt(ctx, *domainClient_, "https://" + host + path, method, body, dest);
    if (st) return st;
    if (isClientHTTPError(st.error())) return st;
    last = st.error();
  }
  for (const auto& entry : ep.pinned) {
    auto [ip, name] = splitPinned(entry);
    auto client = pinnedClient(ip, name, seconds(12));
    auto st = attempt(ctx, *client, "https://" + name + path, method, body, dest);
    if (st) return st;
    if (isClientHTTPError(st.error())) return st;
    last = st.error();
  }
  return *last;  // the pinned list is never empty
}

}  // namespace backend
