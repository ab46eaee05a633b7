#include "backend/records.h"

#include "base/format.h"

namespace backend {
namespace {

using base::FieldReader;
using base::Json;

// Decodes a list of records under `key`, keeping the first element error, which names the key.
template <class T>
bool takeList(std::string_view key, const Json& v, std::optional<std::vector<T>>& out,
              std::optional<base::Error>& firstErr) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_object() && !v[i].is_null()) {
      if (!firstErr) {
        firstErr = base::Error(base::cat("json: cannot unmarshal ", base::jsonTypeName(v[i]),
                                         " into element of ", base::quote(key)));
      }
      continue;
    }
    auto err = decodeJSON(v[i], items[i]);
    if (err && !firstErr) firstErr = base::Error::Wrap(base::cat(key, "[", i, "]"), *err);
  }
  out = std::move(items);
  return true;
}

// The reader's own error comes first; an error found inside a nested list otherwise.
std::optional<base::Error> firstOf(const FieldReader& r, const std::optional<base::Error>& inner) {
  if (r.error()) return r.error();
  return inner;
}

template <class T>
Json listJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& item : *list) {
    if constexpr (std::is_same_v<T, std::string>) {
      arr.push_back(item);
    } else {
      arr.push_back(toJSON(item));
    }
  }
  return arr;
}

}  // namespace

std::optional<base::Error> decodeJSON(const Json& j, AppConfig& out) {
  FieldReader r(j, FieldReader::Mode::Strict);
  r.field("min_version", out.MinVersion)
      .field("notice", out.Notice)
      .field("tunnel_mtu", out.TunnelMTU)
      .field("dns_servers", out.DNSServers)
      .field("control_hosts", out.ControlHosts)
      .field("control_ips", out.ControlIPs)
      .field("desktop_version", out.DesktopVersion)
      .field("bypass_domains", out.BypassDomains)
      .field("bypass_networks", out.BypassNetworks);
  return r.error();
}

std::optional<base::Error> decodeJSON(const Json& j, Server& out) {
  FieldReader r(j, FieldReader::Mode::Strict);
  r.field("id", out.ID)
      .field("name", out.Name)
      .field("country", out.Country)
      .field("flag", out.Flag)
      .field("is_default", out.IsDefault)
      .field("online", out.Online)
      .field("host", out.Host)
      .field("port", out.Port)
      .field("uuid", out.UUID)
      .field("public_key", out.PublicKey)
      .field("short_id", out.ShortID)
      .field("server_name", out.ServerName);
  return r.error();
}

std::optional<base::Error> decodeJSON(const Json& j, SupportMessage& out) {
  FieldReader r(j, FieldReader::Mode::Strict);
  r.field("id", out.ID)
      .field("sender", out.Sender)
      .field("text", out.Text)
      .field("attachment", out.Attachment)
      .field("created_at", out.CreatedAt);
  return r.error();
}

std::optional<base::Error> decodeJSON(const Json& j, SupportTicket& out) {
  FieldReader r(j, FieldReader::Mode::Strict);
  std::optional<base::Error> inner;
  r.field("id", out.ID)
      .field("status", out.Status)
      .field("subject", out.Subject)
      .field("created_at", out.CreatedAt)
      .field("updated_at", out.UpdatedAt)
      .custom("messages", "[]SupportMessage",
              [&](const Json& v) { return takeList("messages", v, out.Messages, inner); });
  return firstOf(r, inner);
}

std::optional<base::Error> decodeJSON(const Json& j, serversResponse& out) {
  FieldReader r(j, FieldReader::Mode::Strict);
  std::optional<base::Error> inner;
  r.custom("servers", "[]Server",
           [&](const Json& v) { return takeList("servers", v, out.Servers, inner); });
  return firstOf(r, inner);
}

std::optional<base::Error> decodeJSON(const Json& j, supportHistoryResponse& out) {
  FieldReader r(j, FieldReader::Mode::Strict);
  std::optional<base::Error> inner;
  r.custom("tickets", "[]SupportTicket",
           [&](const Json& v) { return takeList("tickets", v, out.Tickets, inner); });
  return firstOf(r, inner);
}

Json toJSON(const AppConfig& v) {
  Json j = Json::object();
  j["min_version"] = v.MinVersion;
  j["notice"] = v.Notice;
  j["tunnel_mtu"] = v.TunnelMTU;
  j["dns_servers"] = listJSON(v.DNSServers);
  j["control_hosts"] = listJSON(v.ControlHosts);
  j["control_ips"] = listJSON(v.ControlIPs);
  j["desktop_version"] = v.DesktopVersion;
  j["bypass_domains"] = listJSON(v.BypassDomains);
  j["bypass_networks"] = listJSON(v.BypassNetworks);
  return j;
}

Json toJSON(const Server& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["country"] = v.Country;
  j["flag"] = v.Flag;
  j["is_default"] = v.IsDefault;
  j["online"] = v.Online;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["uuid"] = v.UUID;
  j["public_key"] = v.PublicKey;
  j["short_id"] = v.ShortID;
  j["server_name"] = v.ServerName;
  return j;
}

Json toJSON(const SupportMessage& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["sender"] = v.Sender;
  j["text"] = v.Text;
  j["attachment"] = v.Attachment;
  j["created_at"] = v.CreatedAt;
  return j;
}

Json toJSON(const SupportTicket& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["status"] = v.Status;
  j["subject"] = v.Subject;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  j["messages"] = listJSON(v.Messages);
  return j;
}

Json toJSON(const ServerList& v) { return listJSON(v); }
Json toJSON(const TicketList& v) { return listJSON(v); }

}  // namespace backend
