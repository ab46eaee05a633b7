// The crash journal: what a session is about to change on the machine, written before it is
// changed, so that a helper that died without tearing down (a crash, kill -9, a power cut) can
// put the machine back when it starts again. One root-only file in the helper's state folder,
// replaced atomically; removed after a clean revert.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "tunnel/hostnet/net.h"

namespace tunnel {

struct JournalRecord {
  NetConfig cfg;  // the device, the routes added and the DNS servers set
  std::string
      savedDNS;  // the network's saved resolver state (its own text), empty before it is saved
  // The helper's firewall rules are (or are about to be) in place: the kill switch's, or the
  // leak guards where the firewall holds them.
  bool firewall = false;
  std::string firewallRef;  // the firewall's reference on the packet filter (its own text)
  // The network world the session changed (networkWorld()); a helper in another one leaves the
  // journal alone. Empty in a journal from before it was recorded.
  std::string netns;
  // The group of apps outside the tunnel (outside.h), empty when the session made none.
  std::string outsideGroup;
};

class Journal {
 public:
  // `dir` is the state folder; it is made root-only when it does not exist.
  explicit Journal(std::string dir);

  base::Status Write(const JournalRecord& r);
  // The record left behind, none when there is no journal, an error when it cannot be read.
  base::Result<std::optional<JournalRecord>> Read() const;
  base::Status Remove();

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The helper's state folder: the platform's folder, or QUORVANTIS_STATE_DIR when set (tests and
// the demo run the helper with a folder of their own).
std::string defaultStateDir();

// The network namespace this process runs in, as text that is the same for every process in it
// and differs between namespaces (Linux: the target of /proc/self/ns/net); empty where the
// platform has one network stack only.
std::string networkWorld();

}  // namespace tunnel
