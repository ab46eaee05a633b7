// Apps outside the tunnel on Linux. The group is made in the cgroup v2 hierarchy (wherever it is
// mounted: /sys/fs/cgroup, or /sys/fs/cgroup/unified beside v1 controllers), else in a v1
// net_cls hierarchy with the mark as its class id. The firewall names v2 groups by their folder
// below /sys/fs/cgroup, so a v2 hierarchy mounted anywhere else is not used. QUORVANTIS_CGROUP_PARENT names a group below
// the hierarchy's root to make ours in (tests make one of their own and remove it afterwards).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/run.h"
#include "tunnel/hostnet/outside.h"
#include "tunnel/hostnet/text_lines.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

constexpr char kRuleFile[] = "outside.nft";
constexpr char kCgroupFolder[] = "/sys/fs/cgroup";

// The mount points of the cgroup v2 hierarchy and of a v1 hierarchy with net_cls, from
// /proc/self/mountinfo ("… - cgroup2 cgroup2 rw" and "… - cgroup cgroup rw,net_cls").
struct Mounts {
  std::string v2, netCls;
};

Mounts findMounts() {
  Mounts m;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto f = splitFields(line);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 3 >= f.size()) continue;
    std::string point(f[4]);
    if (f[dash + 1] == "cgroup2" && m.v2.empty()) m.v2 = point;
    if (f[dash + 1] == "cgroup" && m.netCls.empty()) {
      std::string opts = base::cat(",", f[dash + 3], ",");
      if (opts.find(",net_cls,") != std::string::npos) m.netCls = point;
    }
  }
  return m;
}

// The parent below the hierarchy's root: relative, no "." or ".." components, no empty ones.
std::optional<std::string> parentFromEnv() {
  const char* v = std::getenv("QUORVANTIS_CGROUP_PARENT");
  if (v == nullptr || *v == '\0') return std::string();
  std::string p(v);
  std::stringstream ss(p);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  if (p.front() == '/' || p.back() == '/') return std::nullopt;
  return p;
}

base::Status writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  if (!out) return base::Error(base::cat("write ", path, ": ", std::strerror(errno)));
  return base::ok();
}

class LinuxOutsideApps : public OutsideApps {
 public:
  LinuxOutsideApps(base::Logger log, OutsideGroup g, std::string stateDir)
      : log_(std::move(log)), g_(std::move(g)), stateDir_(std::move(stateDir)) {}

  base::Status apply(const OutsideConfig& c) override {
    std::error_code ec;
    fs::create_directory(g_.dir, ec);
    if (ec) return base::Error(base::cat("make group ", g_.dir, ": ", ec.message()));
    if (!g_.v2) {
      if (auto st = writeText(g_.dir + "/net_cls.classid", std::to_string(kOutsideMark)); !st.ok())
        return st;
    }
    // The rules name the group, which the firewall resolves when they are loaded: group first.
    if (auto st = load(outsideRuleset(g_, c)); !st.ok()) return st;
    for (const auto& rule : rules()) {
      run("ip", withVerb(rule, "del"));
      base::RunOutput r = run("ip", withVerb(rule, "add"));
      if (r.err) return base::Error(base::cat("outside rule: ", failure(r)));
    }
    return route(c);
  }

  base::Status move(const OutsideConfig& c) override {
    if (auto st = load(outsideRuleset(g_, c)); !st.ok()) return st;
    return route(c);
  }

  void remove(const std::string& groupDir) override {
    for (const auto& rule : rules()) run("ip", withVerb(rule, "del"));
    run("ip", {"-4", "route", "flush", "table", std::to_string(kOutsideTable)});
    if (auto st = load(outsideRemoval()); !st.ok()) {
      log_(base::cat("net: outside apps: ", st.error().message()));
    }
    release(groupDir);
  }

  base::Status admit(int64_t pid) override {
    if (pid <= 0) return base::Error("no process to admit");
    return writeText(g_.dir + "/cgroup.procs", std::to_string(pid));
  }

  std::string groupDir() const override { return g_.dir; }

 private:
  base::RunOutput run(const std::string& name, const std::vector<std::string>& args) {
    return base::run(name, args,
                     base::RunOptions{std::chrono::seconds(10), log_, base::kSystemToolPath});
  }

  // The rule that lets marked packets take the main table's routes more specific than the
  // half-default ones, then the rule into our table.
  static std::vector<std::vector<std::string>> rules() {
    const std::string mark = base::cat(kOutsideMark);
    return {{"priority", std::to_string(kOutsideTable - 1), "fwmark", mark, "lookup", "main",
             "suppress_prefixlength", "1"},
            {"priority", std::to_string(kOutsideTable), "fwmark", mark, "lookup",
             std::to_string(kOutsideTable)}};
  }
  static std::vector<std::string> withVerb(const std::vector<std::string>& rule, const char* verb) {
    std::vector<std::string> a = {"-4", "rule", verb};
    a.insert(a.end(), rule.begin(), rule.end());
    return a;
  }

  base::Status route(const OutsideConfig& c) {
    std::vector<std::string> a = {"-4", "route", "replace", "default"};
    if (!c.physGW.empty()) a.insert(a.end(), {"via", c.physGW});
    a.insert(a.end(), {"dev", c.physIf, "table", std::to_string(kOutsideTable)});
    base::RunOutput r = run("ip", a);
    if (r.err) return base::Error(base::cat("outside route: ", failure(r)));
    return base::ok();
  }

  base::Status load(const std::string& ruleset) {
    std::error_code ec;
    fs::create_directories(stateDir_, ec);
    const std::string path = (fs::path(stateDir_) / kRuleFile).string();
    if (auto st = base::replaceFile(path, ruleset, 0600); !st.ok()) return st;
    base::RunOutput r = run("nft", {"-f", path});
    fs::remove(path, ec);
    if (r.err) return base::Error(base::cat("nft: ", failure(r)));
    return base::ok();
  }

  // The programs still in the group go to its parent (they were started outside and stay
  // running, now as any other program), then the group goes.
  void release(const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return;
    const std::string parent = fs::path(dir).parent_path().string();
    const char* procs = "/cgroup.procs";
    if (!fs::exists(dir + procs, ec)) procs = "/tasks";  // v1
    for (int round = 0; round < 5; ++round) {
      auto list = base::readWholeFile(dir + procs);
      if (!list) break;
      for (std::string_view pid : splitLines(*list)) {
        if (pid.empty()) continue;
        if (auto st = writeText(parent + procs, std::string(pid)); !st.ok()) {
          log_(base::cat("net: outside apps: ", st.error().message()));
        }
      }
      if (::rmdir(dir.c_str()) == 0) return;
      // A process that forked meanwhile left a child behind: take the list again.
      if (errno != EBUSY) break;
    }
    log_(base::cat("net: outside apps: remove group ", dir, ": ", std::strerror(errno)));
  }

  base::Logger log_;
  OutsideGroup g_;
  std::string stateDir_;
};

}  // namespace

std::unique_ptr<OutsideApps> newSystemOutsideApps(base::Logger log, const std::string& stateDir) {
  if (!log) log = base::stderrLogger();
  auto parent = parentFromEnv();
  if (!parent) {
    log("net: outside apps: QUORVANTIS_CGROUP_PARENT is not a relative group path; off");
    return nullptr;
  }
  Mounts m = findMounts();
  OutsideGroup g;
  const std::string rel = parent->empty() ? kOutsideGroupName : *parent + "/" + kOutsideGroupName;
  const std::string top = kCgroupFolder;
  const bool v2Named = m.v2 == top || m.v2.rfind(top + "/", 0) == 0;
  if (!m.v2.empty() && v2Named) {
    g.dir = m.v2 + "/" + rel;
    g.v2 = true;
    g.path = g.dir.substr(top.size() + 1);
    g.level = 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
  } else if (!m.netCls.empty()) {
    g.dir = m.netCls + "/" + rel;
    g.v2 = false;
  } else {
    log("net: outside apps: neither cgroup v2 nor net_cls is mounted; off");
    return nullptr;
  }
  return std::make_unique<LinuxOutsideApps>(std::move(log), std::move(g), stateDir);
}

}  // namespace tunnel
