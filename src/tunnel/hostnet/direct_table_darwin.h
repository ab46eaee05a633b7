// The kill switch's direct destinations on macOS: what the pf anchor lets the engine's direct
// flows (the ones the bypass rules send past the server) out to, and the gate the engine asks
// before each direct dial.
//
// Why by destination: pf has no socket marks, so it cannot tell the engine's sockets from another
// program's the way the Linux rule does, and "user root" alone would free every root process.
// So the anchor keeps two tables:
//   <direct>      the rules' direct networks, with each of their tunnel networks carved out
//                 ("!10.1.0.0/16"), and every other address the engine decides to dial directly
//                 (a name's DNS answer, a TLS server name), added before that dial;
//   <direct_dns>  the network's own resolvers, which only DNS (port 53) may reach.
// The anchor's rules pass TCP and UDP to them only on the physical interface, only from root's
// sockets (the helper's; pf matches the socket's owner), and never to port 53 outside
// <direct_dns>. Apps' packets take the tunnel's routes and never reach those rules; what they let
// out is a root process's socket bound to the physical interface, to a destination the user's
// rules send direct anyway. (A user of the helper's own, taken by the engine thread with
// per-thread credentials around each socket it makes, would single out the helper's sockets; but
// whether a socket keeps its thread's or its process's credentials is nothing the public
// interfaces promise, and a wrong guess would hold back every direct flow, so it is not used.)
//
// An address is added once (`pfctl -a ANCHOR -t direct -T add …`, several in one call when they
// come together), each call bounded; the addresses are kept until the session ends (or its kill
// switch is held without it) or a rule change takes something away from "direct" (then the next
// load leaves them out), at most `maxAddresses` of them, the oldest deleted first (the flows
// already open keep their pf state).
// A load of the anchor replaces the tables with what entriesText() and resolvers() give; the
// firewall holds lockLoads() while it does, so an address added meanwhile is never lost.
//
// Thread-safe: the engine thread opens, the tunnel's thread changes rules and loads, and one
// thread of the table's own runs pfctl for the additions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "session/direct_gate.h"
#include "session/params.h"

namespace tunnel {

inline constexpr char kPfDirectTable[] = "direct";
inline constexpr char kPfDirectDNSTable[] = "direct_dns";

class PfDirectTable : public session::DirectGate {
 public:
  struct Options {
    std::string anchor;    // the pf anchor whose tables these are
    std::string toolPath;  // where pfctl is looked for; empty: this process's PATH
    base::Logger log;
    // Each pfctl run; the added addresses kept at most; addresses at most in one pfctl call.
    std::chrono::milliseconds limit{std::chrono::seconds(4)};
    size_t maxAddresses = 16384;
    size_t batch = 256;
  };
  explicit PfDirectTable(Options o);
  ~PfDirectTable() override;
  PfDirectTable(const PfDirectTable&) = delete;
  PfDirectTable& operator=(const PfDirectTable&) = delete;

  // Ok at once when the destination may already leave (no kill switch loaded, an address added
  // before, one inside a direct network, DNS to a resolver); DNS to anything else is refused at
  // once; any other address is added to <direct> on the table's thread, and `done` follows.
  void Open(uint32_t address, uint16_t port, Done done) override;

  // The bypass rules in force; their networks become the entries of <direct> at the next load.
  // A change that takes anything away from "direct" (a direct entry gone, a tunnel entry new)
  // forgets the addresses added so far. A network that does not parse is an error, nothing
  // changed.
  base::Status setRules(const session::Bypass& rules);
  // The network's own resolvers (IPv4 literals; others are left out), for <direct_dns> while
  // the rules send some name direct (without one, no query goes there).
  void setResolvers(const std::vector<std::string>& servers);

  // Held by the firewall while it loads the anchor, and by the table's thread while it changes
  // the live table.
  std::unique_lock<std::mutex> lockLoads() { return std::unique_lock<std::mutex>(loadMu_); }
  // <direct>'s entries as a table file holds them, one a line: the networks, then the addresses.
  std::string entriesText() const;
  std::vector<std::string> resolvers() const;
  // Whether the loaded anchor holds <direct> (the kill switch's rules); while not, nothing
  // blocks a direct flow and Open says ok at once. Called holding lockLoads().
  void setLoaded(bool loaded);
  // The session ended: rules, resolvers and addresses forgotten, nothing loaded.
  void clear();

  // For tests: the addresses added and kept, oldest first.
  std::vector<std::string> addresses() const;

 private:
  struct Net {
    uint64_t key;  // address << 8 | prefix
    bool direct;
    bool operator<(const Net& o) const { return key < o.key; }
  };
  // Whether a direct network holds `address`; the longest prefix decides. Holding mu_.
  bool inDirectNetwork(uint32_t address) const;
  bool isResolver(uint32_t address) const;
  void work();
  // Runs pfctl on <direct>; holding loadMu_.
  base::Status pfctlTable(const char* verb, const std::vector<uint32_t>& addresses);

  const Options opts_;
  std::mutex loadMu_;
  mutable std::mutex mu_;  // guards all below; never held while pfctl runs
  std::condition_variable wake_;
  bool loaded_ = false;
  bool stop_ = false;
  std::vector<Net> nets_;  // sorted by key
  uint64_t prefixes_ = 0;  // bit n: some network has prefix n
  // The rules' entries as they were last set, to tell whether a change narrows "direct":
  // hashes of the names (sorted), keys of the networks (sorted).
  std::vector<size_t> directNames_, tunnelNames_;
  std::vector<uint64_t> directNets_, tunnelNets_;
  std::vector<uint32_t> resolvers_;
  std::unordered_set<uint32_t> added_;
  std::deque<uint32_t> addedOrder_;  // oldest first
  // Counts the times the added addresses were forgotten (a narrowing rule change, the session's
  // end): an addition under way across one is not recorded.
  uint64_t forgotten_ = 0;
  std::map<uint32_t, std::vector<Done>> waiting_;  // address -> the dials waiting for it
  std::deque<uint32_t> queue_;                     // addresses to add, in the order asked
  std::thread worker_;
};

}  // namespace tunnel
