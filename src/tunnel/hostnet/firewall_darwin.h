// The kill switch on macOS: a pf anchor of the helper's own. The system's /etc/pf.conf evaluates
// every anchor below "com.apple/", so the helper's rules live there and the user's pf.conf stays
// untouched. The anchor's rules are loaded from a rule file in one `pfctl -f`, which replaces the
// anchor's previous rules at once; pf is enabled with a reference (`pfctl -E`, which prints a
// token) and that reference is released again on removal (`pfctl -X TOKEN`), so pf stays on only
// if someone else wants it. The token is handed to the crash journal, so a helper started after
// a crash releases it too. The local networks are those `ifconfig IF` lists.
//
// With the kill switch off the anchor holds only the leak guards: on the physical interface, DNS
// to anything but the server and IPv6 to anything but the local link and network are refused
// with `block return` (a TCP reset, an ICMP unreachable), so an app fails at once instead of
// waiting or leaking. Like the kill switch's rules they outlive a helper that dies, until the
// restarted helper finds them in the journal and removes them.
//
// pf filters forwarded packets as they leave an interface just as the machine's own, so the
// rules hold for the machines behind this one (virtual machines, a shared connection) as well.
//
// The engine's direct flows are let out by destination, from root's sockets on the physical
// interface only (direct_table_darwin.h says why): with the kill switch, to the anchor's <direct>
// table, loaded from a file beside the rule file and added to before each dial; with the kill
// switch and with the guards alike, DNS to the network's own resolvers in <direct_dns>. Removing
// the anchor's rules (`-F all`) flushes its tables with them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/run.h"
#include "tunnel/hostnet/direct_table_darwin.h"
#include "tunnel/hostnet/firewall.h"

namespace tunnel {

inline constexpr char kPfAnchor[] = "com.apple/quorvantis";

// The networks of `ifconfig IF` output: "inet A netmask 0xffffff00 …" and "inet6 A%IF prefixlen N".
std::vector<std::string> networksFromIfconfig(std::string_view output);
// What the anchor lets the engine's direct flows out to: the file <direct> is loaded from
// (empty: the table starts empty) and the network's own resolvers, for <direct_dns>.
struct PfDirect {
  std::string tableFile;
  std::vector<std::string> resolvers;
};
// The anchor's rules; `lanNets` are the physical interface's networks.
std::string pfRules(const FirewallConfig& c, const std::vector<std::string>& lanNets,
                    const PfDirect& direct = {});
// The leak guards alone; `lanNets` are the physical interface's networks.
std::string pfGuardRules(const FirewallConfig& c, const std::vector<std::string>& lanNets,
                         const std::vector<std::string>& resolvers = {});
// The token in `pfctl -E` output ("Token : 1234"), empty when there is none.
std::string pfToken(std::string_view output);

class PfFirewall : public Firewall {
 public:
  // `toolPath`: where the tools are looked for; empty: this process's PATH (tests' fake tools).
  PfFirewall(base::Logger log, std::string stateDir, std::string toolPath = {});

  base::Status apply(const FirewallConfig& c) override;
  void remove() override;
  bool guardsLeaks() const override { return true; }
  std::string reference() const override { return token_; }
  void adoptReference(const std::string& ref) override;

  std::shared_ptr<session::DirectGate> directGate() override { return direct_; }
  base::Status setBypass(const session::Bypass& rules) override { return direct_->setRules(rules); }
  void setNetworkResolvers(const std::vector<std::string>& servers) override {
    direct_->setResolvers(servers);
  }

 private:
  base::RunOutput run(const std::string& name, const std::vector<std::string>& args);

  base::Logger log_;
  std::string stateDir_;
  std::string toolPath_;
  std::string token_;  // our reference on pf being enabled; empty when we hold none
  std::shared_ptr<PfDirectTable> direct_;
};

}  // namespace tunnel
