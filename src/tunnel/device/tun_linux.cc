// TUN device on Linux: /dev/net/tun in IFF_TUN|IFF_NO_PI|IFF_VNET_HDR mode. The kernel picks the
// unit from a "utun%d" pattern, the way the macOS driver picks the next free utun unit. The room
// in front of each packet stays unused: the offload header travels in a separate piece of each
// read and write.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "base/sys_error.h"
#include "tunnel/device/device.h"
#include "tunnel/device/tun_offload.h"

namespace tunnel {
namespace {

// Packets one Read may return. Buffers for whole offloaded segments are 64 KiB each, so fewer.
constexpr int kBatch = 32;
constexpr int kOffloadBatch = 8;

// The kernel's struct virtio_net_hdr (linux/virtio_net.h cannot be included from C++: it has a
// field named "class"), in the host's byte order as the TUN driver uses it by default.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
constexpr uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
constexpr uint8_t kGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4

// Every packet in both directions carries a VnetHeader in front: it says whether the packet is
// a segment to be cut (gso_type, gso_size) and whether its checksum is still partial.
class LinuxTun : public Device {
 public:
  LinuxTun(int fd, int wake, std::string name, bool offload)
      : fd_(fd), wake_(wake), name_(std::move(name)), offload_(offload) {
    if (offload_) scratch_ = std::make_unique_for_overwrite<uint8_t[]>(offload::kMaxPacket);
  }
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

  int BatchSize() override { return offload_ ? kOffloadBatch : kBatch; }
  size_t LargestRead() override { return offload_ ? offload::kMaxPacket : 0; }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                            size_t offset) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("read tun: device closed");
    const size_t limit = std::min(bufs.size(), sizes.size());
    if (limit == 0) return size_t{0};
    for (size_t i = 0; i < limit; ++i) {
      if (bufs[i].size() <= offset) return base::Error("read tun: buffer too small");
    }
    // Pieces of a segment cut up for the previous call come first.
    size_t n = drainSegments(bufs, sizes, {}, offset, 0, limit);
    if (n > 0) return n;
    for (;;) {
      // Read first and wait only when the last read found nothing: under load every read finds
      // a packet, and an empty queue costs one failed read before the wait, not one per call.
      if (!drained_) {
        auto got = readQueued(bufs, sizes, {}, offset, limit);
        if (!got.ok() || *got > 0) return got;
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::sysError("poll tun");
      if (closed_.load() || (p[1].revents & POLLIN)) return base::Error("read tun: device closed");
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return base::Error("read tun: device gone");
      }
      drained_ = false;
    }
  }

  int ReadableHandle() override { return closed_.load() ? -1 : fd_; }

  base::Result<size_t> TryRead(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                               size_t offset, std::span<bool> trusted) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("read tun: device closed");
    size_t limit = std::min(bufs.size(), sizes.size());
    if (!trusted.empty()) limit = std::min(limit, trusted.size());
    if (limit == 0) return size_t{0};
    for (size_t i = 0; i < limit; ++i) {
      if (bufs[i].size() <= offset) return base::Error("read tun: buffer too small");
    }
    const size_t n = drainSegments(bufs, sizes, trusted, offset, 0, limit);
    if (n > 0) return n;
    return readQueued(bufs, sizes, trusted, offset, limit);
  }

  base::Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("write tun: device closed");
    std::lock_guard<std::mutex> w(writeMu_);
    packets_.clear();
    for (std::span<uint8_t> b : bufs) {
      if (b.size() > offset) packets_.emplace_back(b.data() + offset, b.size() - offset);
    }
    std::span<const std::span<const uint8_t>> all(packets_);
    for (size_t i = 0; i < all.size();) {
      const size_t run = offload_ ? offload::joinableRun(all, i) : 1;
      base::Status st = run > 1 ? writeJoined(all.subspan(i, run)) : writeOne(all[i]);
      if (!st.ok()) return st;
      i += run;
    }
    return base::ok();
  }

  bool WritesGathered() override { return true; }
  bool TakesSegments() override { return offload_; }

  base::Status WriteGathered(std::span<const session::GatheredPacket> packets) override {
    std::shared_lock<std::shared_mutex> lock(ioMu_);
    if (closed_.load()) return base::Error("write tun: device closed");
    std::lock_guard<std::mutex> w(writeMu_);
    for (const session::GatheredPacket& p : packets) {
      if (auto st = writeGathered(p); !st.ok()) return st;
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
  // What readOne found besides a packet of that many bytes.
  static constexpr size_t kNothing = SIZE_MAX, kDropped = SIZE_MAX - 1, kCut = SIZE_MAX - 2;
  // Larger than any link's packet: an offloaded segment.
  static constexpr size_t kSegmentAlone = 9216;
  // Segments handed on whole stay just below the IP limit, so the stack may add its 16 zeroed
  // bytes after one without passing lwIP's 16-bit lengths. The kernel's segments reach 65320
  // bytes and more at speed: each one cut here instead would cost dozens of packets' work.
  static constexpr size_t kLargestWhole = offload::kMaxPacket - 16;

  // Reads one packet into `room`: its length, or kNothing when none is queued, kDropped when it
  // was unusable, kCut when it was a segment too large for `room` and now waits in segmenter_.
  // With `trusted`, a checksum the kernel vouched for is left as it came and *trusted set; without
  // it, a partial one is completed here.
  base::Result<size_t> readOne(std::span<uint8_t> room, bool* trusted) {
    // A segment can be up to 64 KiB and the kernel cuts a packet short without saying so when the
    // buffer is smaller: small buffers are filled through scratch_.
    const bool direct = !offload_ || room.size() >= offload::kMaxPacket;
    std::span<uint8_t> into =
        direct ? room : std::span<uint8_t>(scratch_.get(), offload::kMaxPacket);
    VnetHeader h{};
    iovec iov[2] = {{&h, sizeof h}, {into.data(), into.size()}};
    ssize_t got;
    do {
      got = ::readv(fd_, iov, 2);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
      return base::sysError("read tun");
    }
    if (static_cast<size_t>(got) < sizeof h) return kDropped;
    const size_t len = static_cast<size_t>(got) - sizeof h;
    if (len > into.size()) return kDropped;  // cut short by the kernel
    std::span<uint8_t> pkt = into.first(len);
    if (h.gso_type != kGsoNone && (!direct || len > kLargestWhole)) {
      // Cut in scratch_: the pieces go to this buffer and the ones after it.
      if (direct) {
        std::memcpy(scratch_.get(), pkt.data(), len);
        pkt = std::span<uint8_t>(scratch_.get(), len);
      }
      return segmenter_.start(pkt, h.gso_size) ? kCut : kDropped;
    }
    if (h.flags & kNeedsChecksum) {
      // The kernel built this packet itself and left the sum partial: with a reader that trusts
      // it, summing 64 KiB here (and again in the stack) would only confirm what is known.
      if (trusted != nullptr) {
        if (h.csum_start > len || size_t{h.csum_offset} + 2 > len - h.csum_start) return kDropped;
        *trusted = true;
      } else if (!offload::completeChecksum(pkt, h.csum_start, h.csum_offset)) {
        return kDropped;
      }
    } else if (trusted != nullptr) {
      *trusted = (h.flags & kDataValid) != 0;
    }
    if (!direct) {
      if (len > room.size()) return kDropped;
      std::memcpy(room.data(), pkt.data(), len);
    }
    return len;
  }

  // Reads the packets the kernel has queued, up to `limit`, without waiting; 0 when none is.
  base::Result<size_t> readQueued(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                  std::span<bool> trusted, size_t offset, size_t limit) {
    size_t n = 0;
    drained_ = false;
    while (n < limit) {
      bool* mark = trusted.empty() ? nullptr : &trusted[n];
      if (mark != nullptr) *mark = false;
      auto got = readOne(bufs[n].subspan(offset), mark);
      if (!got.ok()) return got.error();
      if (*got == kNothing) {
        drained_ = true;
        break;
      }
      if (*got == kDropped) continue;
      if (*got == kCut) {
        n = drainSegments(bufs, sizes, trusted, offset, n, limit);
        if (segmenter_.active()) break;
        continue;
      }
      sizes[n++] = static_cast<int>(*got);
      // A whole offloaded segment is worth handing on at once rather than after another read.
      if (*got > kSegmentAlone) break;
    }
    return n;
  }

  // The pieces carry checksums computed as they are cut, so a reader that trusts checked
  // packets need not check them again.
  size_t drainSegments(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                       std::span<bool> trusted, size_t offset, size_t n, size_t limit) {
    while (segmenter_.active() && n < limit) {
      std::span<uint8_t> room = bufs[n].subspan(offset);
      if (room.size() < segmenter_.nextSize()) {
        segmenter_.clear();  // buffers smaller than the link's packets: the rest is lost
        break;
      }
      if (!trusted.empty()) trusted[n] = true;
      sizes[n++] = static_cast<int>(segmenter_.next(room));
    }
    return n;
  }

  base::Status writev(iovec* iov, int count) {
    for (;;) {
      if (::writev(fd_, iov, count) >= 0) return base::ok();
      if (errno == EINTR) continue;
      // A packet the kernel refuses (malformed, no route) is lost like one dropped on the wire.
      if (errno == EINVAL || errno == EAGAIN || errno == ENOBUFS) return base::ok();
      return base::sysError("write tun");
    }
  }

  base::Status writeOne(std::span<const uint8_t> pkt) {
    VnetHeader h{};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    return writev(iov, 2);
  }

  // One packet from its pieces. Its header says what the kernel is to finish: a partial checksum,
  // and for a segment larger than the MTU the size to cut it to.
  base::Status writeGathered(const session::GatheredPacket& p) {
    VnetHeader h{};
    if (offload_ && p.checksumOffset != 0) {
      h.flags = kNeedsChecksum;
      h.csum_start = p.checksumStart;
      h.csum_offset = p.checksumOffset;
    }
    if (p.segmentSize != 0) {
      // Only a device with offload can be asked to cut, and only what the kernel would accept:
      // an IPv4 TCP segment whose headers the first piece holds.
      if (!offload_ || p.pieces.empty() || p.checksumOffset == 0) return base::ok();
      const std::span<const uint8_t> first = p.pieces.front();
      if (first.size() < 20 || (first[0] >> 4) != 4) return base::ok();
      const size_t ipHeader = static_cast<size_t>(first[0] & 0x0f) * 4;
      if (first.size() < ipHeader + 20) return base::ok();
      const size_t tcpHeader = static_cast<size_t>(first[ipHeader + 12] >> 4) * 4;
      h.gso_type = kGsoTcp4;
      h.gso_size = p.segmentSize;
      h.hdr_len = static_cast<uint16_t>(ipHeader + tcpHeader);
    }
    iov_.clear();
    iov_.push_back({&h, sizeof h});
    for (std::span<const uint8_t> piece : p.pieces) {
      if (!piece.empty()) iov_.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
    }
    if (iov_.size() <= kMaxPieces) return writev(iov_.data(), static_cast<int>(iov_.size()));
    // More pieces than one write may carry: joined once here.
    size_t n = 0;
    for (std::span<const uint8_t> piece : p.pieces) {
      if (n + piece.size() > offload::kMaxPacket) return base::ok();
      std::memcpy(joined_.get() + n, piece.data(), piece.size());
      n += piece.size();
    }
    iovec two[2] = {{&h, sizeof h}, {joined_.get(), n}};
    return writev(two, 2);
  }

  // One segment for the kernel to cut into the run's packets again, gathered without copying.
  base::Status writeJoined(std::span<const std::span<const uint8_t>> run) {
    uint8_t header[120];
    const auto j = offload::joinHeader(run, header);
    if (j.length == 0) {
      for (auto p : run) {
        if (auto st = writeOne(p); !st.ok()) return st;
      }
      return base::ok();
    }
    VnetHeader h{};
    h.flags = kNeedsChecksum;
    h.gso_type = kGsoTcp4;
    h.hdr_len = static_cast<uint16_t>(j.length);
    h.gso_size = j.segmentSize;
    h.csum_start = j.checksumStart;
    h.csum_offset = j.checksumOffset;
    iov_.clear();
    iov_.push_back({&h, sizeof h});
    iov_.push_back({header, j.length});
    for (auto p : run) {
      iov_.push_back({const_cast<uint8_t*>(p.data()) + j.length, p.size() - j.length});
    }
    return writev(iov_.data(), static_cast<int>(iov_.size()));
  }

  int fd_;
  int wake_;
  std::string name_;
  const bool offload_;
  std::atomic<bool> closed_{false};
  std::shared_mutex ioMu_;
  // Reader side: one reader at a time (the pump to the stack).
  std::unique_ptr<uint8_t[]> scratch_;
  offload::Segmenter segmenter_;
  bool drained_ = false;  // the last read found the queue empty
  // Writer side.
  static constexpr size_t kMaxPieces = 64;
  std::mutex writeMu_;
  std::unique_ptr<uint8_t[]> joined_ = std::make_unique_for_overwrite<uint8_t[]>(offload::kMaxPacket);
  std::vector<std::span<const uint8_t>> packets_;
  std::vector<iovec> iov_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu) {
  if (name.empty() || name.size() + 2 >= IFNAMSIZ) {
    return base::Error(base::cat("invalid tun name ", base::quote(name)));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::string pattern = name.find('%') == std::string::npos ? name + "%d" : name;
  std::strncpy(ifr.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = base::sysError("TUNSETIFF");
    ::close(fd);
    return err;
  }
  std::string got(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Segmentation offload: the kernel may hand over TCP segments of up to 64 KiB with their
  // checksums left partial. Without it every packet still carries the (empty) header.
  const bool offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0;
  if (mtu > 0) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      auto err = base::sysError("socket");
      ::close(fd);
      return err;
    }
    ifreq m{};
    std::strncpy(m.ifr_name, got.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int rc = ::ioctl(s, SIOCSIFMTU, &m);
    auto err = rc < 0 ? std::optional<base::Error>(base::sysError("set mtu")) : std::nullopt;
    ::close(s);
    if (err) {
      ::close(fd);
      return *err;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = base::sysError("eventfd");
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Device>(std::make_unique<LinuxTun>(fd, wake, got, offload));
}

}  // namespace tunnel
