#include "net_sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testsupport {
namespace {

std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string bindFileOver(const std::string& content, const char* target) {
  char path[] = "/tmp/qv-sandbox-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return sysErr("mkstemp");
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) return sysErr("write");
  std::string err;
  if (mount(path, target, nullptr, MS_BIND, nullptr) != 0) err = sysErr(std::string("bind ") + target);
  ::unlink(path);  // the mount keeps the file alive
  return err;
}

}  // namespace

std::string enterNetSandbox(const std::string& hosts) {
  if (geteuid() != 0) return "needs root";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return sysErr("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sysErr("mount private");

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysErr("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  std::string err = up ? "" : sysErr("loopback up");
  ::close(s);
  if (!err.empty()) return err;

  if (err = bindFileOver(hosts, "/etc/hosts"); !err.empty()) return err;
  return bindFileOver("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "/etc/resolv.conf");
}

}  // namespace testsupport
