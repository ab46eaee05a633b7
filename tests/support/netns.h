// Network namespaces, veth pairs and TUN devices for the tests and the benchmark that move real
// packets. What is made here is removed when its owner goes, on every way out, and namespace names
// carry the process id and a counter, so tests can run side by side. Linux only; needs root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace testsupport {

// `ip ARGS` without log lines, bounded by 10 s; the error names the command and holds its output.
base::Status ip(const std::vector<std::string>& args);

// A file descriptor, closed when this goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A named network namespace (as `ip netns` keeps them) and a descriptor of it to enter by.
class Netns {
 public:
  // Makes a namespace named `prefix` followed by a tag unique to this process and call, with its
  // loopback up. It is removed, with its /etc/netns folder, when the object goes.
  static base::Result<Netns> make(const std::string& prefix);
  // An existing namespace, made by someone else: entered, never removed.
  static base::Result<Netns> open(const std::string& name);

  Netns() = default;
  Netns(Netns&& o) noexcept;
  Netns& operator=(Netns&& o) noexcept;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() { remove(); }

  // Removes a namespace this object made now; after it the object holds none.
  void remove();

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Runs fn on a thread inside the namespace and waits for it: sockets and devices made there
  // belong to the namespace. Fails, without running fn, when the thread cannot enter it.
  base::Status run(const std::function<void()>& fn) const;
  // `ip -n NAME ARGS`.
  base::Status ip(std::vector<std::string> args) const;
  // /etc/netns/NAME/FILE, which `ip netns exec` mounts over /etc/FILE; written as given.
  base::Status writeEtc(const std::string& file, const std::string& content) const;
  std::filesystem::path etcDir() const { return std::filesystem::path("/etc/netns") / name_; }

 private:
  std::string name_;
  Fd fd_;
  bool owned_ = false;
};

// A TUN device without packet information, named `ifname`, made inside `ns`; its descriptor works
// from any thread after.
base::Result<Fd> makeTun(const Netns& ns, const std::string& ifname);

// Where a TUN device sits in its namespace: its own addresses, and the routes that send packets
// into it. The IPv6 pair is optional.
struct TunRoutes {
  int mtu = 1500;
  std::string addr4, route4;  // "10.77.0.1/32", "10.78.0.0/16"
  std::string addr6, route6;  // "fd77::1/128", "fd78::/64"; empty: none
};

// Sets the device up with addr4 and route4. IPv6 is turned on and addr6 and route6 added when the
// namespace allows it; those steps may fail without failing this (IPv6 tests check for
// themselves).
base::Status routeToTun(const Netns& ns, const std::string& ifname, const TunRoutes& r);

// A veth pair with the end `nameA` in `a` and `nameB` in `b`, made inside the namespaces so the
// host never holds either end. It goes with the namespaces.
base::Status vethPair(const Netns& a, const std::string& nameA, const Netns& b,
                      const std::string& nameB);

}  // namespace testsupport
