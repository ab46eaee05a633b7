#include "tunnel/net_linux.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "tunnel/atomic_file.h"
#include "tunnel/firewall_linux.h"
#include "tunnel/ip_text.h"
#include "tunnel/text_lines.h"
#include "tunnel/tool_output.h"

namespace tunnel {
namespace {

// The first line of the resolver file while a session overrides it. A file that starts with it was
// written by this helper and is never taken as the machine's own.
constexpr char kResolvMarker[] =
    "# Set by the Quorvantis helper while connected; put back on disconnect.";

bool carriesMarker(std::string_view bytes) {
  return bytes.substr(0, sizeof kResolvMarker - 1) == kResolvMarker &&
         (bytes.size() == sizeof kResolvMarker - 1 || bytes[sizeof kResolvMarker - 1] == '\n');
}

// The lines of a resolver file that are not about servers and that the override keeps: the
// search list, the local domain and the resolver options.
std::string keptResolverLines(std::string_view bytes) {
  std::string out;
  for (std::string_view line : splitLines(bytes)) {
    auto f = splitFields(line);
    if (!f.empty() && (f[0] == "search" || f[0] == "domain" || f[0] == "options")) {
      out += base::cat(trimSpace(line), "\n");
    }
  }
  return out;
}

// A server route of `c`: through its gateway, or straight onto a point-to-point link.
std::vector<std::string> pinArgs(const char* verb, const std::string& ip, const netConfig& c) {
  std::vector<std::string> a = {"-4", "route", verb, ip + "/32"};
  if (!c.physGW.empty()) a.insert(a.end(), {"via", c.physGW});
  a.insert(a.end(), {"dev", c.physIf});
  return a;
}

// The saved bytes are kept as hex in the journal: a resolver file need not be UTF-8.
std::string toHex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view h) {
  if (h.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = nibble(h[i]), lo = nibble(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

bool isVPNInterface(std::string_view ifName) {
  return startsWith(ifName, "tun") || startsWith(ifName, "wg") || startsWith(ifName, "utun");
}

LinuxNetwork::LinuxNetwork(LinuxNetOptions opts) : opts_(std::move(opts)) {
  if (!opts_.log) opts_.log = base::stderrLogger();
}

base::RunOutput LinuxNetwork::run(const std::string& name, const std::vector<std::string>& args) {
  if (opts_.beforeStep) opts_.beforeStep(base::cat(name, " ", base::formatList(args)));
  return base::run(name, args,
                   base::RunOptions{std::chrono::seconds(10), opts_.log, opts_.toolPath});
}

std::string LinuxNetwork::detectOtherVPN() {
  // Every table: a VPN may hold all traffic from a table of its own chosen by a rule, or with two
  // half-default routes in the main table instead of a default route.
  base::RunOutput r = run("ip", {"-4", "route", "show", "table", "all"});
  if (r.err) return "";
  for (const RouteHop& h : parseIPRoutes(r.output)) {
    bool catchAll = h.dest == "default" || h.dest == kHalfDefaults[0] || h.dest == kHalfDefaults[1];
    if (catchAll && isVPNInterface(h.dev)) return h.dev;
  }
  return "";
}

base::Result<Gateway> LinuxNetwork::defaultGateway() {
  base::RunOutput r = run("ip", {"-4", "route", "show", "table", "main"});
  if (!r.err) {
    // Routes of one destination are listed best metric first. A default route without a
    // gateway (PPPoE, mobile broadband) goes straight onto its link.
    for (const RouteHop& h : parseIPRoutes(r.output)) {
      if (h.dest == "default" && (h.via.empty() || isIPv4(h.via)) && !isVPNInterface(h.dev)) {
        return Gateway{h.via, h.dev};
      }
    }
  }
  return base::Error(kNoPhysicalGateway);
}

base::Status LinuxNetwork::applyNetwork(const netConfig& c) {
  base::RunOutput r = run("ip", {"addr", "add", c.tunIP, "peer", c.tunPeer, "dev", c.ifName});
  if (!r.err) {
    r = run("ip", {"link", "set", "dev", c.ifName, "mtu", std::to_string(c.mtu), "up"});
  }
  if (r.err) return base::Error(base::cat("ifconfig: ", failure(r)));

  // Pins go in before the half-default routes so the engine's own connections to the server
  // never loop back into the tunnel. The delete clears a pin left by a session whose process
  // died; it names gateway and device so that it never takes away a route of someone else.
  if (auto st = pin(c); !st.ok()) return st;
  // The interface is new, so no route through it can be left over: a half-default route that
  // already exists belongs to someone else, and the add fails rather than replacing it.
  for (const char* net : kHalfDefaults) {
    r = run("ip", {"-4", "route", "add", net, "dev", c.ifName});
    if (r.err) return base::Error(base::cat("default route ", net, ": ", failure(r)));
  }
  if (auto st = applyLeakGuards(c); !st.ok()) return st;
  return applyDNS(c.dns, c.ifName);
}

void LinuxNetwork::revertNetwork(const netConfig& c) {
  revertLeakGuards(c);
  for (const char* net : kHalfDefaults) run("ip", {"-4", "route", "del", net, "dev", c.ifName});
  for (const auto& ip : c.serverIPs) run("ip", pinArgs("del", ip, c));
  restoreDNS();
}

base::Status LinuxNetwork::pin(const netConfig& c) {
  for (const auto& ip : c.serverIPs) {
    run("ip", pinArgs("del", ip, c));
    base::RunOutput r = run("ip", pinArgs("add", ip, c));
    if (r.err) return base::Error(base::cat("pin server route ", ip, ": ", failure(r)));
  }
  return base::ok();
}

std::vector<std::string> LinuxNetwork::localNetworks(const std::string& ifName) {
  base::RunOutput r = run("ip", {"-o", "addr", "show", "dev", ifName});
  if (r.err) return {};
  return networksFromIpAddr(r.output);
}

bool LinuxNetwork::pinned(const netConfig& c) {
  base::RunOutput r = run("ip", {"-4", "route", "show", "table", "main"});
  if (r.err) return false;
  const std::vector<RouteHop> hops = parseIPRoutes(r.output);
  for (const auto& ip : c.serverIPs) {
    bool found = std::any_of(hops.begin(), hops.end(), [&](const RouteHop& h) {
      return (h.dest == ip || h.dest == ip + "/32") && h.via == c.physGW && h.dev == c.physIf;
    });
    if (!found) return false;
  }
  return true;
}

base::Status LinuxNetwork::moveNetwork(const netConfig& from, const netConfig& to) {
  // The resolver file and systemd-resolved's servers of the tunnel's link do not depend on the
  // physical network: only the server routes move.
  if (from.physGW != to.physGW || from.physIf != to.physIf) {
    for (const auto& ip : from.serverIPs) run("ip", pinArgs("del", ip, from));
  }
  return pin(to);
}

base::Result<bool> LinuxNetwork::keepDNS(const netConfig& c) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(savedDNSMu_);
    for (const SavedDNS& s : savedDNS_) {
      if (!s.viaResolved) path = s.target;
    }
  }
  if (path.empty()) return false;
  auto now = readWholeFile(path);
  // A file that is gone has nothing to keep lines of; the next one written is taken up.
  if (!now || carriesMarker(*now)) return false;
  opts_.log(base::cat("net: ", path, " was rewritten while connected — overriding it again"));
  if (auto st = applyDNS(c.dns, c.ifName); !st.ok()) return st.error();
  return true;
}

bool LinuxNetwork::resolvedManagesDNS() {
  std::error_code ec;
  if (!std::filesystem::is_directory(opts_.resolvedRunDir, ec)) return false;
  auto target = std::filesystem::read_symlink(opts_.resolvConf, ec);
  if (!ec && target.string().find("/run/systemd/resolve/") != std::string::npos) return true;
  auto bytes = readWholeFile(opts_.resolvConf);
  return bytes && namesResolvedStub(*bytes);
}

base::Status LinuxNetwork::applyDNS(const std::vector<std::string>& dns,
                                    const std::string& tunIf) {
  if (resolvedManagesDNS()) {
    std::vector<SavedDNS> saved;
    {
      std::lock_guard<std::mutex> lock(savedDNSMu_);
      std::erase_if(savedDNS_, [&](const SavedDNS& s) { return s.viaResolved && s.target == tunIf; });
      savedDNS_.push_back(SavedDNS{true, tunIf, ""});
      saved = savedDNS_;
    }
    if (auto st = journalDNS(encodeSaved(saved)); !st.ok()) {
      return base::Error::Wrap("dns override: journal", st.error());
    }
    std::vector<std::string> args = {"dns", tunIf};
    args.insert(args.end(), dns.begin(), dns.end());
    base::RunOutput r = run("resolvectl", args);
    // "~." routes every name to this link's servers, not only names of its own domains.
    if (!r.err) r = run("resolvectl", {"domain", tunIf, "~."});
    if (r.err) return base::Error(base::cat("dns override: resolvectl: ", failure(r)));
    return base::ok();
  }

  const std::string& path = opts_.resolvConf;
  auto before = readWholeFile(path);
  if (!before) return base::Error(base::cat("dns override: cannot read ", path));
  std::vector<SavedDNS> saved;
  {
    std::lock_guard<std::mutex> lock(savedDNSMu_);
    if (carriesMarker(*before)) {
      // Left by a session whose process died without its journal: the machine's own file is
      // gone, and the override must not be "restored" as if it were it.
      opts_.log(base::cat("net: ", base::quote(path),
                          " carries the helper's own marker — not saved as the original"));
    } else {
      std::erase_if(savedDNS_,
                    [&](const SavedDNS& s) { return !s.viaResolved && s.target == path; });
      savedDNS_.push_back(SavedDNS{false, path, *before});
    }
    saved = savedDNS_;
  }
  if (auto st = journalDNS(encodeSaved(saved)); !st.ok()) {
    return base::Error::Wrap("dns override: journal", st.error());
  }
  std::string text = base::cat(kResolvMarker, "\n");
  for (const auto& d : dns) text += base::cat("nameserver ", d, "\n");
  text += keptResolverLines(*before);
  if (opts_.beforeStep) opts_.beforeStep(base::cat("replace ", path));
  base::Status st = replaceFile(path, text);
  opts_.log(base::cat("net: override ", path, " nameservers ", base::formatList(dns),
                      " -> err=", st.ok() ? std::string("<nil>") : st.error().message()));
  if (!st.ok()) return base::Error::Wrap("dns override", st.error());
  return base::ok();
}

void LinuxNetwork::restoreDNS() {
  std::lock_guard<std::mutex> lock(savedDNSMu_);
  for (const SavedDNS& s : savedDNS_) {
    if (s.viaResolved) {
      run("resolvectl", {"revert", s.target});
    } else {
      // A file without the marker was written by the network after the override (a new DHCP
      // lease, another network): it is the machine's current one and stays.
      auto now = readWholeFile(s.target);
      if (now && !carriesMarker(*now)) {
        opts_.log(base::cat("net: ", s.target, " was rewritten by the network — left as it is"));
        continue;
      }
      base::Status st = replaceFile(s.target, s.bytes);
      opts_.log(base::cat("net: restore ", s.target, " (", s.bytes.size(), " bytes) -> err=",
                          st.ok() ? std::string("<nil>") : st.error().message()));
    }
  }
  savedDNS_.clear();
}

std::string LinuxNetwork::encodeSaved(const std::vector<SavedDNS>& saved) {
  base::Json list = base::Json::array();
  for (const SavedDNS& s : saved) {
    list.push_back(base::Json{{"resolved", s.viaResolved}, {"target", s.target},
                              {"bytes_hex", toHex(s.bytes)}});
  }
  return base::dumpCompact(list);
}

void LinuxNetwork::loadSavedDNS(const std::string& text) {
  auto list = base::parseLenient(text);
  if (!list || !list->is_array()) {
    if (!text.empty()) opts_.log("net: saved resolver state unreadable — not restored");
    return;
  }
  std::lock_guard<std::mutex> lock(savedDNSMu_);
  for (const auto& item : *list) {
    SavedDNS s;
    std::string hex;
    base::FieldReader f(item, base::FieldReader::Mode::Strict);
    f.field("resolved", s.viaResolved).field("target", s.target).field("bytes_hex", hex);
    auto bytes = fromHex(hex);
    if (f.error() || !bytes || s.target.empty()) continue;
    s.bytes = std::move(*bytes);
    savedDNS_.push_back(std::move(s));
  }
}

}  // namespace tunnel
