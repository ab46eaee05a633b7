// TUN device on macOS: a utun control socket. Each packet read or written carries a 4-byte
// protocol family header in front, which goes into the room before the packet's offset.
#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/sys_error.h"
#include "tunnel/device/device.h"

namespace tunnel {
namespace {

// Moves IP packets between callers and a utun socket, one packet per system call, adding or
// stripping the 4-byte family header in place. createTUN connects the socket, sets the MTU and
// hands the descriptor and a wake pipe to the object, which closes them. Read and Write hold ioMu_
// shared, so they can run side by side, while Close takes it exclusively before closing the
// socket. Close sets closed_ and writes to the pipe first, which gets a waiting Read to return and
// release the lock.
class DarwinTun : public Device {
 public:
  DarwinTun(int fd, int wakeRd, int wakeWr, std::string name)
      : fd_(fd), wakeRd_(wakeRd), wakeWr_(wakeWr), name_(std::move(name)) {}
  ~DarwinTun() override {
    // Must come before the pipe ends are closed, since Close writes its wake byte to wakeWr_.
    Close();
    ::close(wakeRd_);
    ::close(wakeWr_);
  }
  DarwinTun(const DarwinTun&) = delete;
  DarwinTun& operator=(const DarwinTun&) = delete;

  base::Result<std::string> Name() override {
    if (closed_.load()) return base::Error("device closed");
    return name_;
  }

  // The control socket hands over one packet per read.
  int BatchSize() override { return 1; }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                            size_t offset) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("read tun: device closed");
    if (bufs.empty() || sizes.empty()) return size_t{0};
    // Needs 4 bytes in front of the offset for the header and at least one behind it for the
    // packet.
    if (offset < 4 || bufs[0].size() <= offset) return base::Error("read tun: buffer too small");
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRd_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::sysError("poll tun");
      // The wake byte is never read back, so the pipe stays readable and every later poll returns
      // at once too.
      if (closed_.load() || (p[1].revents & POLLIN)) return base::Error("read tun: device closed");
      // With offset 16 and a 1516-byte buffer, this reads up to 1504 bytes from position 12; a
      // 1500-byte packet gives got = 1504 and sizes[0] = 1500, its first byte at 16.
      ssize_t got = ::read(fd_, bufs[0].data() + offset - 4, bufs[0].size() - offset + 4);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::sysError("read tun");
      }
      if (got < 4) continue;
      sizes[0] = static_cast<int>(got - 4);
      return size_t{1};
    }
  }

  base::Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("write tun: device closed");
    if (offset < 4) return base::Error("write tun: no header room");
    for (std::span<uint8_t> b : bufs) {
      if (b.size() <= offset) continue;
      uint8_t* hdr = b.data() + offset - 4;
      // The IP version is the packet's top four bits: 0x60 gives 6 and AF_INET6, anything else
      // goes out as AF_INET. The bytes below store the family in network order.
      uint32_t family = (b[offset] >> 4) == 6 ? AF_INET6 : AF_INET;
      hdr[0] = static_cast<uint8_t>(family >> 24);
      hdr[1] = static_cast<uint8_t>(family >> 16);
      hdr[2] = static_cast<uint8_t>(family >> 8);
      hdr[3] = static_cast<uint8_t>(family);
      for (;;) {
        ssize_t put = ::write(fd_, hdr, b.size() - offset + 4);
        if (put >= 0) break;
        if (errno == EINTR) continue;
        // A full socket buffer loses the packet, as a full link would.
        if (errno == ENOBUFS || errno == EAGAIN) break;
        return base::sysError("write tun");
      }
    }
    return base::ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The wake has to precede the lock: a reader sits in poll without a timeout while holding
    // ioMu_ shared, so locking first would wait forever on an idle device.
    char one = 1;
    (void)!::write(wakeWr_, &one, 1);
    std::unique_lock<std::shared_mutex> lock(ioMu_);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int wakeRd_, wakeWr_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::shared_mutex ioMu_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu) {
  // "utun" lets the kernel pick the next free unit; "utunN" asks for unit N.
  uint32_t unit = 0;
  if (name != "utun") {
    if (name.rfind("utun", 0) != 0 || name.size() == 4) {
      return base::Error(base::cat("invalid tun name ", base::quote(name)));
    }
    // The kernel counts sc_unit from 1 and keeps 0 for "any", so "utun5" becomes 6.
    unit = static_cast<uint32_t>(std::strtoul(name.c_str() + 4, nullptr, 10)) + 1;
  }
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return base::sysError("socket");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto fail = [&](const std::string& what) {
    // Built before the close, which could overwrite errno.
    auto err = base::sysError(what);
    ::close(fd);
    return err;
  };
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) return fail("CTLIOCGINFO");
  sockaddr_ctl addr{};
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  addr.sc_unit = unit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("connect utun");
  char ifName[IFNAMSIZ] = {};
  socklen_t len = sizeof ifName;
  // Asks for the real name, since with unit 0 only the kernel knows which one it picked.
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifName, &len) < 0) {
    return fail("UTUN_OPT_IFNAME");
  }
  if (mtu > 0) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return fail("socket");
    ifreq m{};
    std::strncpy(m.ifr_name, ifName, IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int rc = ::ioctl(s, SIOCSIFMTU, &m);
    // Closing the helper socket may change errno, which fail still needs for its message.
    int saved = errno;
    ::close(s);
    if (rc < 0) {
      errno = saved;
      return fail("set mtu");
    }
  }
  int wake[2];
  if (::pipe(wake) < 0) return fail("pipe");
  for (int w : wake) ::fcntl(w, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Device>(
      std::make_unique<DarwinTun>(fd, wake[0], wake[1], std::string(ifName)));
}

}  // namespace tunnel
