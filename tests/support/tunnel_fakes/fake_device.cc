#include "tunnel_fakes/fake_device.h"

namespace tunnel::testing {

void DeviceState::pushRead(std::vector<int> sizes) {
  std::lock_guard<std::mutex> lock(mu);
  reads.push_back(std::move(sizes));
  cv.notify_all();
}

std::vector<DeviceState::Bytes> DeviceState::writtenPackets() {
  std::lock_guard<std::mutex> lock(mu);
  return written;
}

base::Result<std::string> FakeDevice::Name() {
  if (s_->nameFails) return base::Error("no name");
  return s_->name;
}

base::Result<size_t> FakeDevice::Read(std::span<const std::span<uint8_t>> bufs,
                                      std::span<int> sizes, size_t offset) {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed || !s_->reads.empty(); });
  if (s_->closed) return base::Error("read tun: device closed");
  auto r = std::move(s_->reads.front());
  s_->reads.pop_front();
  for (size_t i = 0; i < r.size(); ++i) {
    sizes[i] = r[i];
    for (int k = 0; k < r[i]; ++k) bufs[i][offset + k] = fill(i, k);
  }
  return r.size();
}

base::Status FakeDevice::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->closed) return base::Error("write tun: device closed");
  for (auto b : bufs) {
    s_->written.emplace_back(b.begin() + offset, b.end());
    s_->writeOffsets.push_back(offset);
  }
  return base::ok();
}

void FakeDevice::Close() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->closed = true;
  ++s_->closes;
  s_->cv.notify_all();
}

}  // namespace tunnel::testing
