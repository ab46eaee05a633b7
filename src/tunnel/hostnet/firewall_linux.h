// The kill switch on Linux: an nftables table of the helper's own ("inet quorvantis") with an
// output chain and a forward chain whose policy is drop: the forward chain holds the machines
// this one forwards for (containers, virtual machines) to the tunnel and the local network. The
// whole table is written to a rule file and loaded with `nft -f`, which replaces an older copy of
// the table in the same transaction, so there is never a moment with half the rules. The local
// networks are those of the physical interface's addresses, read with `ip -o addr show dev IF`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/run.h"
#include "tunnel/hostnet/firewall.h"

namespace tunnel {

inline constexpr char kNftFamily[] = "inet";
inline constexpr char kNftTable[] = "quorvantis";

// The networks of `ip -o addr show` lines ("2: eth0    inet 10.0.0.2/24 brd …"), both families.
std::vector<std::string> networksFromIpAddr(std::string_view output);

// The rule file for `nft -f`: creates the table if missing, deletes it, and adds it anew, all in
// one transaction. `lanNets` are the physical interface's networks.
std::string nftRuleset(const FirewallConfig& c, const std::vector<std::string>& lanNets);
// The rule file that removes the table whether or not it exists.
std::string nftRemoval();

class NftFirewall : public Firewall {
 public:
  // `toolPath`: where the tools are looked for; empty: this process's PATH (tests' fake tools).
  NftFirewall(base::Logger log, std::string stateDir, std::string toolPath = {});

  base::Status apply(const FirewallConfig& c) override;
  void remove() override;

 private:
  base::RunOutput run(const std::string& name, const std::vector<std::string>& args);
  base::Status load(const std::string& ruleset);

  base::Logger log_;
  std::string stateDir_;
  std::string toolPath_;
};

}  // namespace tunnel
