#include "ipc/params_check.h"

#include "base/format.h"
#include "base/ip_literal.h"
#include "bypass/rule_set.h"
#include "vlessmini/proxy/server_params.h"

namespace ipc {

std::optional<Refusal> checkBypass(const session::Bypass& b) {
  if (b.empty()) return std::nullopt;
  auto rules = bypass::RuleSet::Build(b);
  if (!rules) return Refusal{400, rules.error().message()};
  return std::nullopt;
}

std::optional<Refusal> checkParams(const session::Params& p) {
  for (const auto& d : p.dns) {
    if (!base::parseIPLiteral(d)) {
      return Refusal{400, base::cat("dns server ", base::quote(d), " is not an IP address")};
    }
  }
  if (p.port < 1 || p.port > 65535) {
    return Refusal{400, base::cat("invalid port ", p.port, ": must be 1 to 65535")};
  }
  if (auto refused = checkBypass(p.bypass)) return refused;
  auto server = vlessmini::parseServerParams(p.host, p.port, p.uuid, p.publicKey, p.shortID,
                                             p.serverName);
  if (!server) return Refusal{500, base::cat("core start: ", server.error().message())};
  return std::nullopt;
}

}  // namespace ipc
