// The control-plane calls and the file download.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/client.h"
#include "backend/http_error.h"
#include "backend/text.h"
#include "base/format.h"

namespace backend {
namespace {

using std::chrono::seconds;

std::string sysErr(const char* op, const std::string& path, int err) {
  return base::cat(op, " ", path, ": ", std::strerror(err));
}

// Writes a 2xx answer's body into the destination file, made (or emptied) once the answer's head
// is in. Any other answer leaves the file untouched.
class FileSink final : public ResponseSink {
 public:
  FileSink(const std::string& path, size_t limit) : path_(path), left_(limit), limit_(limit) {}
  ~FileSink() override { discard(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool begin(const ResponseHead& head) override {
    head_ = head;
    if (head.status < 200 || head.status > 299) return false;
    // "w+": read and write, created with 0666 before the umask, emptied if it exists.
    file_ = std::fopen(path_.c_str(), "w+");
    if (file_ == nullptr) {
      fileErr_ = base::Error(sysErr("open", path_, errno));
      return false;
    }
    return true;
  }

  bool write(std::string_view data) override {
    if (file_ == nullptr) return false;
    if (data.size() > left_) {
      fileErr_ = base::Error(base::cat("download larger than ", limit_, " bytes"));
      return false;
    }
    left_ -= data.size();
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      fileErr_ = base::Error(sysErr("write", path_, errno));
      return false;
    }
    return true;
  }

  // Closes the file; the result of closing it (buffered bytes are written now).
  base::Status close() {
    if (file_ == nullptr) return base::ok();
    int rc = std::fclose(file_);
    int err = errno;
    file_ = nullptr;
    if (rc != 0) return base::Error(sysErr("close", path_, err));
    return base::ok();
  }

  // Closes and deletes a partly written file.
  void discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    std::remove(path_.c_str());
  }

  const ResponseHead& head() const { return head_; }
  const std::optional<base::Error>& fileErr() const { return fileErr_; }

 private:
  const std::string& path_;
  size_t left_;
  const size_t limit_;
  std::FILE* file_ = nullptr;
  ResponseHead head_;
  std::optional<base::Error> fileErr_;
};

}  // namespace

base::Result<AppConfig> Client::Config(const Context& ctx) {
  AppConfig cfg;
  auto st = getJSON(ctx, "/app/config", cfg);
  if (!st) return st.error();
  if (cfg.TunnelMTU == 0) cfg.TunnelMTU = 1280;
  learn(cfg.ControlHosts.value_or(std::vector<std::string>{}),
        cfg.ControlIPs.value_or(std::vector<std::string>{}));
  return cfg;
}

base::Result<ServerList> Client::Servers(const Context& ctx) {
  serversResponse resp;
  auto st = getJSON(ctx, "/servers/free", resp);
  if (!st) return st.error();
  return std::move(resp.Servers);
}

base::Status Client::SupportTicket(const Context& ctx, const std::string& appUserID,
                                   const std::string& text) {
  base::Json body = base::Json::object();
  body["app_user_id"] = appUserID;
  body["source"] = "desktop";
  body["text"] = trimSpace(text);
  return doRequest(ctx, "POST", "/support/tickets", base::dumpCompact(body), nullptr);
}

base::Result<TicketList> Client::SupportHistory(const Context& ctx, const std::string& appUserID) {
  supportHistoryResponse resp;
  auto st = getJSON(ctx, "/support/tickets?app_user_id=" + queryEscape(appUserID), resp);
  if (!st) return st.error();
  return std::move(resp.Tickets);
}

base::Status Client::downloadAttempt(const Context& ctx, HTTPClient& client,
                                     const std::string& url, const std::string& dest) {
  Request req;
  req.method = "GET";
  req.url = url;
  FileSink sink(dest, settings_.maxDownloadBytes);
  auto head = client.send(ctx, req, sink);
  if (!head) {
    sink.discard();
    return head.error();
  }
  if (head->status < 200 || head->status > 299) {
    return newHTTPError(head->status, head->statusText);
  }
  if (sink.fileErr()) {
    sink.discard();
    return *sink.fileErr();
  }
  return sink.close();
}

base::Status Client::DownloadFile(const Context& ctx, const std::string& path,
                                  const std::string& dest) {
  Endpoints ep = snapshot();
  std::optional<base::Error> last;
  for (const auto& host : ep.hosts) {
    // The ordinary transport: a proxy from the environment is used when one is set there.
    ClientOptions o;
    o.overall = seconds(300);
    o.connectLimit = seconds(30);
    o.handshakeLimit = seconds(10);
    o.envProxy = true;
    o.http2 = true;
    o.caFile = settings_.caFile;
    FreshClient client(std::move(o));
    auto st = downloadAttempt(ctx, client, "https://" + host + path, dest);
    if (st) return st;
    last = st.error();
  }
  for (const auto& entry : ep.pinned) {
    auto [ip, name] = splitPinned(entry);
    auto client = pinnedClient(ip, name, seconds(300));
    auto st = downloadAttempt(ctx, *client, "https://" + name + path, dest);
    if (st) return st;
    last = st.error();
  }
  return *last;
}

}  // namespace backend
