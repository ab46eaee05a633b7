#include <filesystem>
#include <mutex>

#include "base/atomic_file.h"
#include "base/format.h"
#include "tunnel/hostnet/net_linux.h"
#include "tunnel/hostnet/outside.h"
#include "tunnel/hostnet/saved_dns.h"
#include "tunnel/hostnet/text_lines.h"
#include "tunnel/hostnet/tool_output.h"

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

}  // namespace

base::Result<bool> LinuxNetwork::keepDNS(const NetConfig& c) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(savedDNSMu_);
    for (const SavedDNS& s : savedDNS_) {
      if (!s.viaResolved) path = s.target;
    }
  }
  if (path.empty()) return false;
  auto now = base::readWholeFile(path);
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
  auto bytes = base::readWholeFile(opts_.resolvConf);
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
    if (auto st = journalDNS(encodeSavedDNS(saved)); !st.ok()) {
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
  auto before = base::readWholeFile(path);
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
  if (auto st = journalDNS(encodeSavedDNS(saved)); !st.ok()) {
    return base::Error::Wrap("dns override: journal", st.error());
  }
  std::string text = base::cat(kResolvMarker, "\n");
  for (const auto& d : dns) text += base::cat("nameserver ", d, "\n");
  text += keptResolverLines(*before);
  if (opts_.beforeStep) opts_.beforeStep(base::cat("replace ", path));
  base::Status st = base::replaceFile(path, text);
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
      auto now = base::readWholeFile(s.target);
      if (now && !carriesMarker(*now)) {
        opts_.log(base::cat("net: ", s.target, " was rewritten by the network — left as it is"));
        continue;
      }
      base::Status st = base::replaceFile(s.target, s.bytes);
      opts_.log(base::cat("net: restore ", s.target, " (", s.bytes.size(), " bytes) -> err=",
                          st.ok() ? std::string("<nil>") : st.error().message()));
    }
  }
  savedDNS_.clear();
}

void LinuxNetwork::loadSavedDNS(const std::string& text) {
  auto saved = decodeSavedDNS(text);
  if (!saved.ok()) {
    if (!text.empty()) opts_.log("net: saved resolver state unreadable — not restored");
    return;
  }
  std::lock_guard<std::mutex> lock(savedDNSMu_);
  for (SavedDNS& s : *saved) savedDNS_.push_back(std::move(s));
}

std::string LinuxNetwork::networkResolver() {
  auto text = base::readWholeFile(opts_.resolvConf);
  return text ? firstNetworkResolver(*text) : std::string();
}

std::vector<std::string> LinuxNetwork::savedResolvers(const std::string& savedDNS,
                                                     const std::string& physIf) {
  std::vector<std::string> servers = resolversOfSavedDNS(savedDNS);
  if (!servers.empty() || physIf.empty() || !resolvedManagesDNS()) return servers;
  base::RunOutput r = run("resolvectl", {"dns", physIf});
  if (r.err) return {};
  return resolversOfResolvectl(r.output);
}

}  // namespace tunnel
