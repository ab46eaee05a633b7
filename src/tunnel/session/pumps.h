// The two packet pumps between the TUN device and the engine.
//
// Threads: when the engine runs on an event loop of its own (session::Engine::Loop) and the device can be
// read without waiting (Device::ReadableHandle), both pumps are tasks on the engine's thread: the
// device's descriptor is watched by that loop, so a packet goes from the device through the stack
// and back without waking another thread. There, with a device that takes gathered writes, the
// pump from the stack hands the engine a writer to the device and only waits: the engine writes
// the stack's packets itself at the end of each loop turn (EngineLoop::SetDeviceWrite).
// Otherwise each pump is a thread of its own that blocks in the device's Read and in the
// engine's calls.
//
// Ownership: the pumps share the device and the stop signal with the tunnel and hold the engine's
// loop while they run; the engine and the two counters must outlive them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tunnel/device/device.h"
#include "session/engine.h"

namespace tunnel {

// Device to engine: reads batches of packets and hands each to the engine. Ends when `stop` is
// raised, on a read error (the device was closed) or when the engine refuses a packet.
void pumpToStack(Device& dev, int mtu, const std::atomic<bool>& stop, session::Engine& engine,
                  std::atomic<uint64_t>& txBytes);

// session::Engine to device: takes blocks of framed packets from the engine and writes each block's packets
// to the device in one call. Ends when `stop` is raised or on a write error.
void pumpFromStack(Device& dev, int mtu, const std::atomic<bool>& stop, session::Engine& engine,
                 std::atomic<uint64_t>& rxBytes);

struct LoopPumpState;

// Both pumps of one session, as tasks on the engine's loop or as two threads (see above).
class Pumps {
 public:
  Pumps() = default;
  ~Pumps() { wait(); }
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;

  void start(std::shared_ptr<Device> dev, int mtu, std::shared_ptr<const std::atomic<bool>> stop,
             session::Engine& engine, std::atomic<uint64_t>& rxBytes, std::atomic<uint64_t>& txBytes);

  // Waits until both pumps have ended. The caller raises the stop signal and closes the device
  // first: a pump thread then ends within one device read or one batch wait (about 2 ms). A pump
  // task ends the same way, its wait for the device cancelled here; inside a wait for room in
  // the engine's queue it ends with that wait (at most 300 ms). A task that has not ended after
  // 5 s (its loop no longer runs) is logged and given up.
  void wait();

  // Whether the last start made tasks on the engine's loop.
  bool onEngineLoop() const { return loop_ != nullptr; }

 private:
  std::vector<std::thread> threads_;
  std::shared_ptr<LoopPumpState> loop_;
};

}  // namespace tunnel
