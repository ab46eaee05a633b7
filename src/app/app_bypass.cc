// App's settings of what bypasses the tunnel: the service's country list's switch and the user's
// own exceptions, saved with the preferences and handed to a running session at once.
#include <algorithm>

#include "app/app.h"
#include "base/format.h"
#include "bypass/rule_set.h"
#include "ipc/client.h"

namespace app {
namespace {

constexpr const char* kNotApplied = "исключения сохранены, но не применены";

std::optional<BypassEntry::Kind> kindOf(const std::string& s) {
  if (s == "domain") return BypassEntry::Kind::Domain;
  if (s == "network") return BypassEntry::Kind::Network;
  return std::nullopt;
}

std::optional<BypassEntry::Way> wayOf(const std::string& s) {
  if (s == "direct") return BypassEntry::Way::Direct;
  if (s == "tunnel") return BypassEntry::Way::Tunnel;
  return std::nullopt;
}

}  // namespace

session::Bypass App::bypassRulesLocked() const {
  return bypassRules(cfg_.BypassDomains, cfg_.BypassNetworks, prefs_.bypassRemote,
                     prefs_.bypassUser);
}

base::Status App::applyBypass() {
  // One change at a time, each reading the rules when its turn comes: the last one sent is the
  // newest, whatever order the page's calls ran in.
  std::lock_guard<std::mutex> order(bypassSendMu_);
  std::shared_ptr<ipc::Client> h;
  session::Bypass rules;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // No session of this run: the next connect carries the rules.
    if (!helper_ || !sessionWanted_) return base::ok();
    h = helper_;
    rules = bypassRulesLocked();
  }
  base::Status st = h->SetBypass(rules);
  if (st.ok()) return st;
  // The tunnel went down meanwhile: nothing is left to change, and the next connect carries
  // the rules.
  if (const auto* status = st.error().As<ipc::HelperStatus>(); status && status->code == 409) {
    return base::ok();
  }
  return base::Error::WrapText(kNotApplied, st.error());
}

base::Status App::SetBypassRemote(bool on) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefs_.bypassRemote = on;
    ++bypassGen_;
  }
  savePrefs();
  return applyBypass();
}

base::Result<std::vector<BypassEntry>> App::AddBypassEntry(const std::string& kind,
                                                           const std::string& value,
                                                           const std::string& way) {
  auto k = kindOf(kind);
  if (!k) return base::Error(base::cat("неизвестный вид исключения ", base::quote(kind)));
  auto w = wayOf(way);
  if (!w) return base::Error(base::cat("неизвестный путь исключения ", base::quote(way)));
  auto written = normalizeBypassValue(*k, value);
  if (!written) return written.error();
  std::vector<BypassEntry> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t same = 0;
    for (const auto& e : prefs_.bypassUser) same += e.kind == *k;
    if (same >= (*k == BypassEntry::Kind::Domain ? bypass::kMaxDomains : bypass::kMaxNetworks)) {
      return base::Error("слишком много исключений");
    }
    for (const auto& e : prefs_.bypassUser) {
      if (e.kind == *k && e.value == *written) {
        return base::Error(base::cat(*written, " уже есть в списке"));
      }
    }
    prefs_.bypassUser.push_back(BypassEntry{*k, *written, *w});
    ++bypassGen_;
    list = prefs_.bypassUser;
  }
  savePrefs();
  if (auto st = applyBypass(); !st) return st.error();
  return list;
}

base::Result<std::vector<BypassEntry>> App::RemoveBypassEntry(const std::string& kind,
                                                              const std::string& value) {
  auto k = kindOf(kind);
  if (!k) return base::Error(base::cat("неизвестный вид исключения ", base::quote(kind)));
  auto written = normalizeBypassValue(*k, value);
  if (!written) return written.error();
  std::vector<BypassEntry> list;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& user = prefs_.bypassUser;
    auto it = std::find_if(user.begin(), user.end(),
                           [&](const BypassEntry& e) { return e.kind == *k && e.value == *written; });
    if (it != user.end()) {
      user.erase(it);
      ++bypassGen_;
      removed = true;
    }
    list = user;
  }
  if (!removed) return list;
  savePrefs();
  if (auto st = applyBypass(); !st) return st.error();
  return list;
}

}  // namespace app
