// The control-plane records: decoded from the service's JSON (unknown keys ignored, a missing key
// leaves the field empty) and written back with every key present, as the page receives them.
// A list that the answer did not carry stays empty-as-missing (nullopt) and is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace backend {

using TextList = std::optional<std::vector<std::string>>;

struct AppConfig {
  std::string MinVersion;      // "min_version"
  std::string Notice;          // "notice"
  int TunnelMTU = 0;           // "tunnel_mtu"
  TextList DNSServers;         // "dns_servers"
  TextList ControlHosts;       // "control_hosts"
  TextList ControlIPs;         // "control_ips"
  std::string DesktopVersion;  // "desktop_version"
  // The service's list of its country's sites that may leave the machine directly, offered to
  // the user as one switch: domain suffixes and IPv4 networks. Absent: no list.
  TextList BypassDomains;   // "bypass_domains"
  TextList BypassNetworks;  // "bypass_networks"
};

struct Server {
  int64_t ID = 0;          // "id"
  std::string Name;        // "name"
  std::string Country;     // "country"
  std::string Flag;        // "flag"
  bool IsDefault = false;  // "is_default"
  bool Online = false;     // "online"
  std::string Host;        // "host"
  int Port = 0;            // "port"
  std::string UUID;        // "uuid"
  std::string PublicKey;   // "public_key"
  std::string ShortID;     // "short_id"
  std::string ServerName;  // "server_name"
};

struct SupportMessage {
  int64_t ID = 0;          // "id"
  std::string Sender;      // "sender"
  std::string Text;        // "text"
  std::string Attachment;  // "attachment"
  int64_t CreatedAt = 0;   // "created_at"
};

struct SupportTicket {
  int64_t ID = 0;                                        // "id"
  std::string Status;                                    // "status"
  std::string Subject;                                   // "subject"
  int64_t CreatedAt = 0;                                 // "created_at"
  int64_t UpdatedAt = 0;                                 // "updated_at"
  std::optional<std::vector<SupportMessage>> Messages;  // "messages"
};

using ServerList = std::optional<std::vector<Server>>;
using TicketList = std::optional<std::vector<SupportTicket>>;

// Answer envelopes.
struct serversResponse {
  ServerList Servers;  // "servers"
};
struct supportHistoryResponse {
  TicketList Tickets;  // "tickets"
};

// Decoding: fields of known keys are taken; a value of the wrong type is reported (the first such
// error) while the other fields are still taken.
std::optional<base::Error> decodeJSON(const base::Json& j, AppConfig& out);
std::optional<base::Error> decodeJSON(const base::Json& j, Server& out);
std::optional<base::Error> decodeJSON(const base::Json& j, SupportMessage& out);
std::optional<base::Error> decodeJSON(const base::Json& j, SupportTicket& out);
std::optional<base::Error> decodeJSON(const base::Json& j, serversResponse& out);
std::optional<base::Error> decodeJSON(const base::Json& j, supportHistoryResponse& out);

base::Json toJSON(const AppConfig& v);
base::Json toJSON(const Server& v);
base::Json toJSON(const SupportMessage& v);
base::Json toJSON(const SupportTicket& v);
base::Json toJSON(const ServerList& v);
base::Json toJSON(const TicketList& v);

}  // namespace backend
