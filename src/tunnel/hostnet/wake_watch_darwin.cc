// macOS: the system's power notifications (IORegisterForSystemPower) say when the machine has
// powered on again after a sleep; the clock jump (the continuous clock ahead of the uptime clock)
// says how long it slept, and stands in should a notification be missed. The notifications come
// on a serial dispatch queue of their own; the watch must also allow each sleep, or the system
// waits for it.
#include <dispatch/dispatch.h>
#include <mach/mach.h>

#include <atomic>
#include <cstdint>
#include <memory>

#if __has_include(<IOKit/pwr_mgt/IOPMLib.h>)
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#else
// The few IOKit declarations the watch uses, as IOKit's public headers give them, for a build
// whose SDK lacks the framework's headers.
extern "C" {
typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_service_t;
typedef kern_return_t IOReturn;
typedef struct IONotificationPort* IONotificationPortRef;
typedef void (*IOServiceInterestCallback)(void* refcon, io_service_t service, natural_t messageType,
                                          void* messageArgument);
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID);
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue);
void IONotificationPortDestroy(IONotificationPortRef notify);
kern_return_t IOServiceClose(io_connect_t connect);
}
// iokit_common_msg(n): sys_iokit | sub_iokit_common | n.
constexpr natural_t kIOMessageCanSystemSleep = 0xe0000270;
constexpr natural_t kIOMessageSystemWillSleep = 0xe0000280;
constexpr natural_t kIOMessageSystemHasPoweredOn = 0xe0000300;
#endif

#include "base/format.h"
#include "base/log.h"
#include "tunnel/hostnet/wake_watch_posix.h"

namespace tunnel {
namespace {

class DarwinWakeWatch : public ClockWakeWatch {
 public:
  explicit DarwinWakeWatch(std::string hookFile) : ClockWakeWatch(std::move(hookFile)) {}

  ~DarwinWakeWatch() override {
    if (root_ != MACH_PORT_NULL) {
      IODeregisterForSystemPower(&notifier_);
      IOServiceClose(root_);
    }
    if (port_) IONotificationPortDestroy(port_);
    if (queue_) {
      // A notification already on the queue ends before the watch goes.
      dispatch_sync_f(queue_, nullptr, [](void*) {});
      dispatch_release(queue_);
    }
  }

  // False when the system refused the registration; the clock jump alone then tells of wakes.
  bool listen() {
    queue_ = dispatch_queue_create("quorvantis.wake", DISPATCH_QUEUE_SERIAL);
    if (!queue_) return false;
    root_ = IORegisterForSystemPower(this, &port_, &DarwinWakeWatch::onPower, &notifier_);
    if (root_ == MACH_PORT_NULL) return false;
    IONotificationPortSetDispatchQueue(port_, queue_);
    return true;
  }

  bool Woke(std::chrono::nanoseconds* slept) override {
    std::chrono::nanoseconds jumped{};
    const bool clocks = ClockWakeWatch::Woke(&jumped);
    const bool told = poweredOn_.exchange(false);
    if (!clocks && !told) return false;
    if (slept) *slept = clocks ? jumped : std::chrono::nanoseconds::zero();
    return true;
  }

 private:
  static void onPower(void* refcon, io_service_t, natural_t messageType, void* messageArgument) {
    auto* self = static_cast<DarwinWakeWatch*>(refcon);
    switch (messageType) {
      case kIOMessageCanSystemSleep:
      case kIOMessageSystemWillSleep:
        IOAllowPowerChange(self->root_, reinterpret_cast<intptr_t>(messageArgument));
        break;
      case kIOMessageSystemHasPoweredOn:
        self->poweredOn_.store(true);
        break;
      default:
        break;
    }
  }

  dispatch_queue_t queue_ = nullptr;
  IONotificationPortRef port_ = nullptr;
  io_object_t notifier_ = MACH_PORT_NULL;
  io_connect_t root_ = MACH_PORT_NULL;
  std::atomic<bool> poweredOn_{false};
};

}  // namespace

base::Result<std::unique_ptr<WakeWatch>> newSystemWakeWatch() {
  auto w = std::make_unique<DarwinWakeWatch>(sleepHookFileFromEnvironment());
  if (!w->listen()) {
    base::logLine(
        "net: no power notifications from the system — a wake is seen by its clocks only");
  }
  return std::unique_ptr<WakeWatch>(std::move(w));
}

}  // namespace tunnel
