#include "api_service.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace devservice {
namespace {

using base::Json;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void answerJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::dumpCompact(body), "application/json");
}

void answerError(httplib::Response& res, int status, const std::string& text) {
  answerJSON(res, status, Json{{"error", text}});
}

// A ticket's subject: the first line of the text, cut to 60 characters (whole UTF-8 sequences).
std::string subjectOf(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  size_t chars = 0, i = 0;
  while (i < line.size() && chars < 60) {
    auto c = static_cast<unsigned char>(line[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++chars;
  }
  return line.substr(0, std::min(i, line.size()));
}

// Answers GET `route` with the file's current bytes (read at each request, so tests may replace
// it between requests), or 404; after `delay`, which stands in for a slow line.
void serveFile(httplib::Server& server, const std::string& route, std::string path,
               std::chrono::milliseconds delay) {
  server.Get(route, [path, delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    if (path.empty()) return answerError(res, 404, "no download configured");
    std::ifstream in(path, std::ios::binary);
    if (!in) return answerError(res, 404, "download file missing");
    std::stringstream ss;
    ss << in.rdbuf();
    res.status = 200;
    res.set_content(ss.str(), "application/octet-stream");
  });
}

}  // namespace

ApiService::ApiService(ApiService&& other) noexcept
    : config_(std::move(other.config_)),
      servers_(std::move(other.servers_)),
      downloadPath_(std::move(other.downloadPath_)),
      linuxPath_(std::move(other.linuxPath_)),
      adminReply_(std::move(other.adminReply_)),
      replyAfter_(other.replyAfter_),
      downloadDelay_(other.downloadDelay_),
      tickets_(std::move(other.tickets_)),
      nextID_(other.nextID_) {}

base::Result<ApiService> ApiService::load(const std::string& dataFile) {
  std::ifstream in(dataFile, std::ios::binary);
  if (!in) return base::Error(base::cat("devservice: cannot read ", dataFile));
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = base::parseStrict(ss.str());
  if (!parsed) return base::Error::Wrap(base::cat("devservice: ", dataFile), parsed.error());
  const Json& data = *parsed;
  if (!data.is_object()) return base::Error(base::cat("devservice: ", dataFile, ": not an object"));

  ApiService s;
  s.config_ = data.value("config", Json::object());
  s.servers_ = data.value("servers", Json::array());
  auto fileOf = [&dataFile](const std::string& name) {
    if (name.empty()) return std::string();
    std::filesystem::path p(name);
    if (p.is_relative()) p = std::filesystem::path(dataFile).parent_path() / p;
    return p.string();
  };
  s.downloadPath_ = fileOf(data.value("download", std::string()));
  s.linuxPath_ = fileOf(data.value("download_linux", std::string()));
  s.adminReply_ = data.value("admin_reply", std::string("Thank you, we are looking into it."));
  double after = data.value("reply_after_seconds", 3.0);
  s.replyAfter_ = std::chrono::milliseconds(static_cast<int64_t>(after * 1000));
  double delay = data.value("download_delay_seconds", 0.0);
  s.downloadDelay_ = std::chrono::milliseconds(static_cast<int64_t>(delay * 1000));
  return s;
}

void ApiService::replyDueLocked() {
  auto now = std::chrono::steady_clock::now();
  for (auto& t : tickets_) {
    if (t.answered || now - t.created < replyAfter_) continue;
    t.answered = true;
    int64_t stamp = unixNow();
    Json msg = Json::object();
    msg["id"] = t.json["messages"].size() + 1;
    msg["sender"] = "admin";
    msg["text"] = adminReply_;
    msg["attachment"] = "";
    msg["created_at"] = stamp;
    t.json["messages"].push_back(std::move(msg));
    t.json["status"] = "answered";
    t.json["updated_at"] = stamp;
  }
}

void ApiService::mount(httplib::Server& server) {
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    base::logLine(base::cat("devservice: ", req.method, " ", req.path, " ", res.status));
  });

  server.Get("/app/config", [this](const httplib::Request&, httplib::Response& res) {
    answerJSON(res, 200, config_);
  });

  server.Get("/servers/free", [this](const httplib::Request&, httplib::Response& res) {
    answerJSON(res, 200, Json{{"servers", servers_}});
  });

  server.Post("/support/tickets", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = base::parseStrict(req.body);
    if (!body || !body->is_object()) return answerError(res, 400, "invalid JSON body");
    std::string user = body->value("app_user_id", std::string());
    std::string text = body->value("text", std::string());
    if (user.empty() || text.empty()) return answerError(res, 400, "app_user_id and text required");

    std::lock_guard<std::mutex> lock(mu_);
    Ticket t;
    t.id = nextID_++;
    t.appUserID = user;
    t.created = std::chrono::steady_clock::now();
    int64_t stamp = unixNow();
    Json first = Json::object();
    first["id"] = 1;
    first["sender"] = "user";
    first["text"] = text;
    first["attachment"] = "";
    first["created_at"] = stamp;
    t.json = Json::object();
    t.json["id"] = t.id;
    t.json["status"] = "open";
    t.json["subject"] = subjectOf(text);
    t.json["created_at"] = stamp;
    t.json["updated_at"] = stamp;
    t.json["messages"] = Json::array({std::move(first)});
    answerJSON(res, 201, Json{{"id", t.id}});
    tickets_.push_back(std::move(t));
  });

  server.Get("/support/tickets", [this](const httplib::Request& req, httplib::Response& res) {
    std::string user = req.get_param_value("app_user_id");
    if (user.empty()) return answerError(res, 400, "app_user_id required");
    std::lock_guard<std::mutex> lock(mu_);
    replyDueLocked();
    Json list = Json::array();
    for (const auto& t : tickets_) {
      if (t.appUserID == user) list.push_back(t.json);
    }
    answerJSON(res, 200, Json{{"tickets", std::move(list)}});
  });

  serveFile(server, "/download/mac", downloadPath_, downloadDelay_);
  // The Linux archive and its detached signature, kept beside it as "<archive>.sig".
  serveFile(server, "/download/linux", linuxPath_, downloadDelay_);
  serveFile(server, "/download/linux.sig", linuxPath_.empty() ? "" : linuxPath_ + ".sig",
            std::chrono::milliseconds(0));
}

}  // namespace devservice
