// The macOS indicator: an NSStatusItem in the menu bar with the shield drawn in the state's
// colour and an NSMenu. The menu bar is always there, so the indicator is always hosted.
#import <Cocoa/Cocoa.h>

#include "shell/tray.h"

@interface QVTrayTarget : NSObject
@property(nonatomic) std::function<void()> action;
- (void)fire:(id)sender;
@end
@implementation QVTrayTarget
- (void)fire:(id)sender {
  if (_action) _action();
}
@end

namespace shell {

namespace {

NSColor* colour(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::connecting:
      return [NSColor colorWithSRGBRed:0x38 / 255.0 green:0xbd / 255.0 blue:0xf8 / 255.0 alpha:1];
    case TrayIcon::protectedOn:
      return [NSColor colorWithSRGBRed:0x34 / 255.0 green:0xd3 / 255.0 blue:0x99 / 255.0 alpha:1];
    case TrayIcon::trouble:
      return [NSColor colorWithSRGBRed:0xfb / 255.0 green:0xbf / 255.0 blue:0x24 / 255.0 alpha:1];
    case TrayIcon::disconnected:
      break;
  }
  return [NSColor colorWithSRGBRed:0x83 / 255.0 green:0x98 / 255.0 blue:0xb2 / 255.0 alpha:1];
}

// The shield of tray_icons.cc on an 18-point canvas: filled when protected or in trouble.
NSImage* shieldImage(TrayIcon icon) {
  const bool filled = icon == TrayIcon::protectedOn || icon == TrayIcon::trouble;
  NSColor* c = colour(icon);
  return [NSImage imageWithSize:NSMakeSize(18, 18)
                        flipped:YES
                 drawingHandler:^BOOL(NSRect) {
                   NSBezierPath* p = [NSBezierPath bezierPath];
                   [p moveToPoint:NSMakePoint(9, 1.3)];
                   [p lineToPoint:NSMakePoint(3.2, 3.6)];
                   [p lineToPoint:NSMakePoint(3.2, 8.2)];
                   [p curveToPoint:NSMakePoint(9, 15.9)
                       controlPoint1:NSMakePoint(3.2, 11.9)
                       controlPoint2:NSMakePoint(5.6, 14.9)];
                   [p curveToPoint:NSMakePoint(14.8, 8.2)
                       controlPoint1:NSMakePoint(12.4, 14.9)
                       controlPoint2:NSMakePoint(14.8, 11.9)];
                   [p lineToPoint:NSMakePoint(14.8, 3.6)];
                   [p closePath];
                   [c set];
                   if (filled) {
                     [p fill];
                   } else {
                     p.lineWidth = 1.3;
                     [p stroke];
                   }
                   return YES;
                 }];
}

NSString* text(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

class MacTray : public Tray {
 public:
  MacTray(const TrayView& view, Actions actions) : actions_(std::move(actions)) {
    item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength];
    menu_ = [[NSMenu alloc] init];
    menu_.autoenablesItems = NO;
    state_ = add(nil);
    state_.enabled = NO;
    [menu_ addItem:[NSMenuItem separatorItem]];
    toggle_ = add(&actions_.toggle);
    server_ = add(nil);
    server_.enabled = NO;
    [menu_ addItem:[NSMenuItem separatorItem]];
    show_ = add(&actions_.show);
    quit_ = add(&actions_.quit);
    item_.menu = menu_;
    Update(view);
  }
  ~MacTray() override { [[NSStatusBar systemStatusBar] removeStatusItem:item_]; }

  void Update(const TrayView& v) override {
    state_.title = text(v.stateLine);
    toggle_.title = text(v.toggle);
    toggle_.enabled = v.toggleEnabled ? YES : NO;
    server_.title = text(v.server);
    server_.hidden = v.server.empty() ? YES : NO;
    show_.title = text(v.show);
    quit_.title = text(v.quit);
    item_.button.image = shieldImage(v.icon);
    item_.button.toolTip = text(v.title + ": " + v.stateLine);
  }

  bool Hosted() const override { return true; }

 private:
  NSMenuItem* add(std::function<void()>* action) {
    NSMenuItem* m = [[NSMenuItem alloc] initWithTitle:@"" action:nil keyEquivalent:@""];
    if (action != nullptr) {
      QVTrayTarget* t = [[QVTrayTarget alloc] init];
      t.action = *action;
      [targets_ addObject:t];
      m.target = t;
      m.action = @selector(fire:);
    }
    [menu_ addItem:m];
    return m;
  }

  Actions actions_;
  NSStatusItem* item_ = nil;
  NSMenu* menu_ = nil;
  NSMutableArray* targets_ = [NSMutableArray array];
  NSMenuItem *state_ = nil, *toggle_ = nil, *server_ = nil, *show_ = nil, *quit_ = nil;
};

}  // namespace

std::unique_ptr<Tray> Tray::Create(const TrayView& view, Actions actions) {
  return std::make_unique<MacTray>(view, std::move(actions));
}

}  // namespace shell
