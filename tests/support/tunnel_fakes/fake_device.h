// A TUN device for the tunnel's tests. The test scripts what each Read returns and sees what was
// written, through the DeviceState it shares with the device (the tunnel owns the device itself).
// Read blocks until a read is scripted or the device is closed, as a real device's read blocks
// until a packet comes; Close wakes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/device/device.h"

namespace tunnel::testing {

struct DeviceState {
  using Bytes = std::vector<uint8_t>;

  std::mutex mu;
  std::condition_variable cv;
  std::string name;
  int mtu = 0;
  bool nameFails = false;
  int batch = 4;
  std::deque<std::vector<int>> reads;  // each: the sizes one Read reports (-1/0 for empty slots)
  std::vector<Bytes> written;          // bytes from the offset on
  std::vector<size_t> writeOffsets;
  std::atomic<int> closes{0};
  bool closed = false;

  void pushRead(std::vector<int> sizes);
  std::vector<Bytes> writtenPackets();
};

// Byte k of packet i of a scripted read, so that a copy of it can be checked.
inline uint8_t fill(size_t i, size_t k) { return static_cast<uint8_t>((i + 1) * 7 + k); }

class FakeDevice : public Device {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceState> s) : s_(std::move(s)) {}
  base::Result<std::string> Name() override;
  int BatchSize() override { return s_->batch; }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                            size_t offset) override;
  base::Status Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  void Close() override;

 private:
  std::shared_ptr<DeviceState> s_;
};

}  // namespace tunnel::testing
