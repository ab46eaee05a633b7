// Notifications through the user notification centre (NSUserNotificationCenter: macOS 10.13 has
// no other). The one shown before is taken away as the next one comes.
#import <Foundation/Foundation.h>

#include "shell/notify.h"

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace shell {

namespace {

class CentreNotifier : public Notifier {
 public:
  void Show(const std::string& title, const std::string& body) override {
    NSUserNotificationCenter* centre = [NSUserNotificationCenter defaultUserNotificationCenter];
    if (last_ != nil) [centre removeDeliveredNotification:last_];
    NSUserNotification* n = [[NSUserNotification alloc] init];
    n.title = [NSString stringWithUTF8String:title.c_str()];
    n.informativeText = [NSString stringWithUTF8String:body.c_str()];
    [centre deliverNotification:n];
    last_ = n;
  }

 private:
  NSUserNotification* last_ = nil;
};

}  // namespace

std::unique_ptr<Notifier> Notifier::Create() { return std::make_unique<CentreNotifier>(); }

}  // namespace shell

#pragma clang diagnostic pop
