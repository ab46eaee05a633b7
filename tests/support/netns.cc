#include "netns.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/run.h"
#include "base/sys_error.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// A tag unique within this process; its random start keeps a namespace left behind by an earlier
// process with the same id from clashing.
std::string uniqueTag() {
  static std::atomic<unsigned> next{std::random_device{}() % 1000};
  return base::cat(getpid() % 100000, "x", next++);
}

}  // namespace

base::Status ip(const std::vector<std::string>& args) {
  base::RunOptions quiet;
  quiet.log = [](std::string_view) {};
  auto out = base::run("ip", args, quiet);
  if (out.err) {
    return base::Error(
        base::cat("ip ", base::formatList(args), ": ", out.err->message(), " ", out.output));
  }
  return base::ok();
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Netns> Netns::make(const std::string& prefix) {
  Netns ns;
  ns.name_ = prefix + uniqueTag();
  if (auto st = testsupport::ip({"netns", "add", ns.name_}); !st.ok()) return st.error();
  // Owned from here, so a failure below still removes it.
  ns.owned_ = true;
  ns.fd_ = Fd(::open(("/var/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.fd_) return base::sysError("open namespace " + ns.name_, errno);
  if (auto st = ns.ip({"link", "set", "lo", "up"}); !st.ok()) return st.error();
  return ns;
}

base::Result<Netns> Netns::open(const std::string& name) {
  Netns ns;
  ns.name_ = name;
  ns.fd_ = Fd(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.fd_) return base::sysError("open namespace " + name, errno);
  return ns;
}

Netns::Netns(Netns&& o) noexcept
    : name_(std::move(o.name_)), fd_(std::move(o.fd_)), owned_(std::exchange(o.owned_, false)) {
  o.name_.clear();
}

Netns& Netns::operator=(Netns&& o) noexcept {
  if (this != &o) {
    remove();
    name_ = std::move(o.name_);
    o.name_.clear();
    fd_ = std::move(o.fd_);
    owned_ = std::exchange(o.owned_, false);
  }
  return *this;
}

void Netns::remove() {
  fd_.reset();
  if (owned_ && !name_.empty()) {
    (void)testsupport::ip({"netns", "del", name_});
    std::error_code ec;
    fs::remove_all(etcDir(), ec);
    fs::remove("/etc/netns", ec);  // only when empty
  }
  owned_ = false;
  name_.clear();
}

base::Status Netns::run(const std::function<void()>& fn) const {
  int err = 0;
  std::thread t([&] {
    if (setns(fd_.get(), CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fn();
  });
  t.join();
  if (err != 0) return base::sysError("enter namespace " + name_, err);
  return base::ok();
}

base::Status Netns::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-n", name_});
  return testsupport::ip(args);
}

base::Status Netns::writeEtc(const std::string& file, const std::string& content) const {
  std::error_code ec;
  fs::create_directories(etcDir(), ec);
  if (ec) return base::Error(base::cat("make ", etcDir().string(), ": ", ec.message()));
  std::ofstream out(etcDir() / file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return base::Error(base::cat("write ", (etcDir() / file).string()));
  return base::ok();
}

base::Result<Fd> makeTun(const Netns& ns, const std::string& ifname) {
  Fd fd;
  int err = 0;
  auto st = ns.run([&] {
    fd = Fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
      err = errno;
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
      err = errno;
      fd.reset();
    }
  });
  if (!st.ok()) return st.error();
  if (!fd) return base::sysError("create TUN device " + ifname + " in " + ns.name(), err);
  return fd;
}

base::Status routeToTun(const Netns& ns, const std::string& ifname, const TunRoutes& r) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "set", ifname, "mtu", std::to_string(r.mtu), "up"},
           {"addr", "add", r.addr4, "dev", ifname},
           {"route", "add", r.route4, "dev", ifname}}) {
    if (auto st = ns.ip(args); !st.ok()) return st;
  }
  if (r.addr6.empty()) return base::ok();
  (void)testsupport::ip(
      {"netns", "exec", ns.name(), "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0"});
  (void)ns.ip({"addr", "add", r.addr6, "dev", ifname, "nodad"});
  if (!r.route6.empty()) (void)ns.ip({"route", "add", r.route6, "dev", ifname});
  return base::ok();
}

base::Status vethPair(const Netns& a, const std::string& nameA, const Netns& b,
                      const std::string& nameB) {
  return a.ip({"link", "add", nameA, "type", "veth", "peer", "name", nameB, "netns", b.name()});
}

}  // namespace testsupport
