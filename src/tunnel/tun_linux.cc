// TUN device on Linux: /dev/net/tun in IFF_TUN|IFF_NO_PI mode. The kernel picks the unit from a
// "utun%d" pattern, the way the macOS driver picks the next free utun unit. Packets carry no
// header here, so the room in front of each packet stays unused.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "tunnel/device.h"

namespace tunnel {
namespace {

constexpr int kBatch = 32;

base::Error sysError(const std::string& what) {
  return base::Error(base::cat(what, ": ", std::strerror(errno)));
}

class LinuxTun : public Device {
 public:
  LinuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~LinuxTun() override {
    Close();
    ::close(wake_);
  }
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;

  base::Result<std::string> Name() override {
    if (closed_.load()) return base::Error("device closed");
    return name_;
  }

  int BatchSize() override { return kBatch; }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                            size_t offset) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("read tun: device closed");
    if (bufs.empty()) return size_t{0};
    // The first packet is waited for; the rest of the batch is whatever is already queued.
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return sysError("poll tun");
      if (closed_.load() || (p[1].revents & POLLIN)) return base::Error("read tun: device closed");
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return base::Error("read tun: device gone");
      size_t n = 0;
      while (n < bufs.size() && n < sizes.size()) {
        std::span<uint8_t> b = bufs[n];
        if (b.size() <= offset) return base::Error("read tun: buffer too small");
        ssize_t got = ::read(fd_, b.data() + offset, b.size() - offset);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return sysError("read tun");
        }
        sizes[n++] = static_cast<int>(got);
      }
      if (n > 0) return n;
    }
  }

  base::Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("write tun: device closed");
    for (std::span<uint8_t> b : bufs) {
      if (b.size() <= offset) continue;
      for (;;) {
        ssize_t put = ::write(fd_, b.data() + offset, b.size() - offset);
        if (put >= 0) break;
        if (errno == EINTR) continue;
        // A packet the kernel refuses (malformed, no route) is lost like one dropped on the wire.
        if (errno == EINVAL || errno == EAGAIN || errno == ENOBUFS) break;
        return sysError("write tun");
      }
    }
    return base::ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The descriptor closes only once no reader is inside poll or read, so its number cannot be
    // reused under a pending call.
    std::unique_lock<std::shared_mutex> lock(ioMu_);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int wake_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::shared_mutex ioMu_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu) {
  if (name.empty() || name.size() + 2 >= IFNAMSIZ) {
    return base::Error(base::cat("invalid tun name ", base::quote(name)));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::string pattern = name.find('%') == std::string::npos ? name + "%d" : name;
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = sysError("TUNSETIFF");
    ::close(fd);
    return err;
  }
  std::string got(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      auto err = sysError("socket");
      ::close(fd);
      return err;
    }
    ifreq m{};
    std::strncpy(m.ifr_name, got.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int rc = ::ioctl(s, SIOCSIFMTU, &m);
    auto err = rc < 0 ? std::optional<base::Error>(sysError("set mtu")) : std::nullopt;
    ::close(s);
    if (err) {
      ::close(fd);
      return *err;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = sysError("eventfd");
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Device>(std::make_unique<LinuxTun>(fd, wake, got));
}

}  // namespace tunnel
