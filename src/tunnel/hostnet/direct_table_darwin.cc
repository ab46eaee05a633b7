#include "tunnel/hostnet/direct_table_darwin.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "base/format.h"
#include "base/ip_literal.h"
#include "base/run.h"
#include "bypass/rule_set.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

std::string dotted(uint32_t a) {
  return base::cat(a >> 24, ".", (a >> 16) & 0xff, ".", (a >> 8) & 0xff, ".", a & 0xff);
}

uint32_t maskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

uint64_t keyOf(uint32_t address, int prefix) {
  return uint64_t{address & maskOf(prefix)} << 8 | static_cast<uint64_t>(prefix);
}

// Names are kept as hashes only, to tell a narrowing change: the lists run to 50,000 names, and
// a collision could at worst keep an address that was direct a moment before.
std::vector<size_t> nameHashes(const std::vector<std::string>& names) {
  std::vector<size_t> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(std::hash<std::string_view>{}(n));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

template <class T>
bool holdsAll(const std::vector<T>& big, const std::vector<T>& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

}  // namespace

PfDirectTable::PfDirectTable(Options o) : opts_(std::move(o)) {}

PfDirectTable::~PfDirectTable() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool PfDirectTable::inDirectNetwork(uint32_t address) const {
  for (int p = 32; p >= 0; --p) {
    if ((prefixes_ >> p & 1) == 0) continue;
    const Net probe{keyOf(address, p), false};
    auto it = std::lower_bound(nets_.begin(), nets_.end(), probe);
    if (it != nets_.end() && it->key == probe.key) return it->direct;
  }
  return false;
}

bool PfDirectTable::isResolver(uint32_t address) const {
  return !directNames_.empty() &&
         std::find(resolvers_.begin(), resolvers_.end(), address) != resolvers_.end();
}

void PfDirectTable::Open(uint32_t address, uint16_t port, Done done) {
  std::unique_lock lock(mu_);
  if (!loaded_) {
    lock.unlock();
    done(base::ok());
    return;
  }
  // DNS beside the tunnel goes to the network's own resolver and nowhere else.
  if (port == 53) {
    const bool resolver = isResolver(address);
    lock.unlock();
    done(resolver ? base::ok()
                  : base::Error("the kill switch lets DNS out only to the network's own resolver"));
    return;
  }
  if (added_.count(address) != 0 || inDirectNetwork(address)) {
    lock.unlock();
    done(base::ok());
    return;
  }
  auto [it, fresh] = waiting_.try_emplace(address);
  it->second.push_back(std::move(done));
  if (!fresh) return;
  queue_.push_back(address);
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  lock.unlock();
  wake_.notify_one();
}

base::Status PfDirectTable::pfctlTable(const char* verb, const std::vector<uint32_t>& addresses) {
  std::vector<std::string> args = {"-a", opts_.anchor, "-t", kPfDirectTable, "-T", verb};
  for (uint32_t a : addresses) args.push_back(dotted(a));
  base::RunOptions ro;
  ro.limit = opts_.limit;
  ro.log = opts_.log;
  ro.path = opts_.toolPath;
  base::RunOutput r = base::run("pfctl", args, ro);
  if (r.err) return base::Error(base::cat("pfctl -T ", verb, ": ", failure(r)));
  return base::ok();
}

void PfDirectTable::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    std::vector<uint32_t> batch;
    while (!queue_.empty() && batch.size() < opts_.batch) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();

    base::Status st = base::ok();
    {
      auto loads = lockLoads();
      lock.lock();
      const bool loaded = loaded_;
      const uint64_t forgotten = forgotten_;
      // Room for the batch: the oldest addresses go first.
      const size_t want = added_.size() + batch.size();
      const size_t drop =
          want > opts_.maxAddresses ? std::min(want - opts_.maxAddresses, addedOrder_.size()) : 0;
      std::vector<uint32_t> oldest;
      if (loaded)
        oldest.assign(addedOrder_.begin(), addedOrder_.begin() + static_cast<std::ptrdiff_t>(drop));
      lock.unlock();
      if (loaded && !oldest.empty()) {
        // Deleting an entry leaves the states of flows already open to it.
        if (base::Status del = pfctlTable("delete", oldest); del.ok()) {
          lock.lock();
          // Only a rule change or the session's end can have touched them meanwhile, and those
          // forget them all.
          for (uint32_t a : oldest) {
            if (addedOrder_.empty() || addedOrder_.front() != a) break;
            added_.erase(a);
            addedOrder_.pop_front();
          }
          lock.unlock();
        } else if (opts_.log) {
          opts_.log(base::cat("net: kill switch: ", del.error().message()));
        }
      }
      if (loaded) st = pfctlTable("add", batch);
      lock.lock();
      // Recorded while the loads wait, so that a load right after carries them; not when the
      // addresses were forgotten meanwhile (the rules no longer send them direct, or the session
      // ended), or the next load would carry them still.
      if (loaded && st.ok() && forgotten == forgotten_) {
        for (uint32_t a : batch) {
          if (added_.insert(a).second) addedOrder_.push_back(a);
        }
      }
    }
    std::vector<Done> answered;
    for (uint32_t a : batch) {
      auto it = waiting_.find(a);
      if (it == waiting_.end()) continue;
      for (auto& d : it->second) answered.push_back(std::move(d));
      waiting_.erase(it);
    }
    lock.unlock();
    for (auto& d : answered) d(st);
    lock.lock();
  }
  // Closing: whoever still waits hears so.
  std::vector<Done> answered;
  for (auto& [a, ds] : waiting_) {
    for (auto& d : ds) answered.push_back(std::move(d));
  }
  waiting_.clear();
  queue_.clear();
  lock.unlock();
  for (auto& d : answered) d(base::Error("the kill switch's table is closed"));
}

base::Status PfDirectTable::setRules(const session::Bypass& rules) {
  std::map<uint64_t, bool> byKey;
  for (const auto* list : {&rules.networks, &rules.tunnelNetworks}) {
    const bool direct = list == &rules.networks;
    for (const auto& entry : *list) {
      auto n = bypass::parseNetwork(entry);
      if (!n.ok())
        return base::Error::Wrap(base::cat("bypass network ", base::quote(entry)), n.error());
      auto [it, fresh] = byKey.try_emplace(keyOf(n->address, n->prefix), direct);
      // The tunnel entry wins over a direct one of the same network.
      if (!fresh && !direct) it->second = false;
    }
  }
  std::vector<Net> nets;
  std::vector<uint64_t> directNets, tunnelNets;
  uint64_t prefixes = 0;
  nets.reserve(byKey.size());
  for (const auto& [key, direct] : byKey) {
    nets.push_back(Net{key, direct});
    (direct ? directNets : tunnelNets).push_back(key);
    prefixes |= uint64_t{1} << (key & 0xff);
  }
  std::vector<size_t> directNames = nameHashes(rules.domains);
  std::vector<size_t> tunnelNames = nameHashes(rules.tunnelDomains);

  std::lock_guard lock(mu_);
  const bool narrows = !holdsAll(directNames, directNames_) || !holdsAll(directNets, directNets_) ||
                       !holdsAll(tunnelNames_, tunnelNames) || !holdsAll(tunnelNets_, tunnelNets);
  if (narrows) {
    added_.clear();
    addedOrder_.clear();
    ++forgotten_;
  }
  nets_ = std::move(nets);
  prefixes_ = prefixes;
  directNames_ = std::move(directNames);
  tunnelNames_ = std::move(tunnelNames);
  directNets_ = std::move(directNets);
  tunnelNets_ = std::move(tunnelNets);
  return base::ok();
}

void PfDirectTable::setResolvers(const std::vector<std::string>& servers) {
  std::vector<uint32_t> kept;
  for (const auto& s : servers) {
    if (auto v = base::ipv4Value(s); v && std::find(kept.begin(), kept.end(), *v) == kept.end()) {
      kept.push_back(*v);
    }
  }
  std::lock_guard lock(mu_);
  resolvers_ = std::move(kept);
}

std::string PfDirectTable::entriesText() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Net& n : nets_) {
    out += base::cat(n.direct ? "" : "!", dotted(static_cast<uint32_t>(n.key >> 8)), "/",
                     n.key & 0xff, "\n");
  }
  for (uint32_t a : addedOrder_) out += dotted(a) + "\n";
  return out;
}

std::vector<std::string> PfDirectTable::resolvers() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // No name is sent direct: no query goes to the network's resolver.
  if (directNames_.empty()) return out;
  for (uint32_t a : resolvers_) out.push_back(dotted(a));
  return out;
}

std::vector<std::string> PfDirectTable::addresses() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (uint32_t a : addedOrder_) out.push_back(dotted(a));
  return out;
}

void PfDirectTable::setLoaded(bool loaded) {
  std::lock_guard lock(mu_);
  loaded_ = loaded;
}

void PfDirectTable::clear() {
  std::lock_guard lock(mu_);
  loaded_ = false;
  nets_.clear();
  prefixes_ = 0;
  directNames_.clear();
  tunnelNames_.clear();
  directNets_.clear();
  tunnelNets_.clear();
  resolvers_.clear();
  added_.clear();
  addedOrder_.clear();
  ++forgotten_;
}

}  // namespace tunnel
