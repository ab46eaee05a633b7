/*
 * Keeps one session record on disk as a line of compact JSON, so that a later process can find
 * what an earlier one left. Write turns the record into JSON and replaces the file, Read parses it
 * back, and Remove deletes it. The key names appear twice, in toJson and in Read's chain of
 * fields, and must stay the same in both. Nothing is cached between calls, so another Journal over
 * the same folder sees the same record.
 */
#include "tunnel/session/journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sys_error.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

constexpr char kFileName[] = "session.journal";

base::Json toJson(const JournalRecord& r) {
  const NetConfig& c = r.cfg;
  base::Json j{{"if_name", c.ifName},
               {"tun_ip", c.tunIP},
               {"tun_peer", c.tunPeer},
               {"mask", c.mask},
               {"mtu", c.mtu},
               {"dns", c.dns},
               {"server_ips", c.serverIPs},
               {"phys_gw", c.physGW},
               {"phys_if", c.physIf},
               {"saved_dns", r.savedDNS}};
  // Only while there are rules, so a journal without them reads as before.
  if (r.firewall) j["firewall"] = true;
  if (!r.firewallRef.empty()) j["firewall_ref"] = r.firewallRef;
  if (!r.netns.empty()) j["netns"] = r.netns;
  if (!r.outsideGroup.empty()) j["outside_group"] = r.outsideGroup;
  return j;
}

}  // namespace

// path_ is built from dir_, not from the moved-from parameter, so dir_ must stay declared before
// path_. A dir of "/var/lib/x" gives "/var/lib/x/session.journal".
Journal::Journal(std::string dir)
    : dir_(std::move(dir)), path_((fs::path(dir_) / kFileName).string()) {}

base::Status Journal::Write(const JournalRecord& r) {
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) {
    // Overwrites whatever is_directory left in ec, so the check below sees this call's failure
    // alone.
    fs::create_directories(dir_, ec);
    if (ec) return base::Error(base::cat("create ", dir_, ": ", ec.message()));
    // Only root reads what the helper saved (the machine's resolver settings).
    if (::chmod(dir_.c_str(), 0700) != 0) {
      return base::sysError(base::cat("chmod ", dir_), errno);
    }
  }
  // Root-only whatever an earlier file had.
  return base::replaceFile(path_, base::dumpCompact(toJson(r)) + "\n", 0600, /*keepMode=*/false);
}

base::Result<std::optional<JournalRecord>> Journal::Read() const {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return std::optional<JournalRecord>();
  auto bytes = base::readWholeFile(path_);
  if (!bytes) return base::Error(base::cat("read ", path_, ": cannot read"));
  auto j = base::parseStrict(*bytes);
  if (!j.ok()) return base::Error::Wrap(base::cat("parse ", path_), j.error());
  JournalRecord r;
  NetConfig& c = r.cfg;
  base::FieldReader f(*j, base::FieldReader::Mode::Strict);
  f.field("if_name", c.ifName)
      .field("tun_ip", c.tunIP)
      .field("tun_peer", c.tunPeer)
      .field("mask", c.mask)
      .field("mtu", c.mtu)
      .field("dns", c.dns)
      .field("server_ips", c.serverIPs)
      .field("phys_gw", c.physGW)
      .field("phys_if", c.physIf)
      .field("saved_dns", r.savedDNS)
      .field("firewall", r.firewall)
      .field("firewall_ref", r.firewallRef)
      .field("netns", r.netns)
      .field("outside_group", r.outsideGroup);
  // One check covers the whole chain above.
  if (f.error()) return base::Error::Wrap(base::cat("parse ", path_), *f.error());
  // Well-formed JSON is not enough: a record with an empty device name is refused too.
  if (c.ifName.empty()) return base::Error(base::cat("parse ", path_, ": no device name"));
  return std::optional<JournalRecord>(std::move(r));
}

base::Status Journal::Remove() {
  std::error_code ec;
  // A file that is already gone sets no error, so removing twice succeeds.
  fs::remove(path_, ec);
  if (ec) return base::Error(base::cat("remove ", path_, ": ", ec.message()));
  return base::ok();
}

}  // namespace tunnel
