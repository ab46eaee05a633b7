// The macOS shell: one NSWindow with a WKWebView, the application menu, the title-bar options and
// appearance of MacOptions, hide on close and the system's quit request through the hooks.
// Built on macOS only (CMake picks this file there); the Linux shell is shell_gtk.cc.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/accelerator.h"
#include "shell/bridge_script.h"
#include "shell/cocoa_bridge.h"
#include "shell/notify.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace shell {
namespace {

// Page calls and menu clicks run here. At quit they get at most 4 s, shared with the shut-down
// hook; calls running past that are abandoned (the process ends with the system's reply).
class Workers {
 public:
  void Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      {
        auto run = std::move(fn);
        run();
      }
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

class CocoaContext : public Context {
 public:
  void Quit() override {
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp terminate:nil];
    });
  }
  void OpenURL(const std::string& url) override {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    NSURL* u = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
    dispatch_async(dispatch_get_main_queue(), ^{
      if (u != nil) [[NSWorkspace sharedWorkspace] openURL:u];
    });
  }
  void SetTray(const TrayView& view) override {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (tray != nullptr) tray->Update(view);
    });
  }
  void Notify(const std::string& title, const std::string& body) override {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (notifier == nullptr) notifier = Notifier::Create();
      notifier->Show(title, body);
    });
  }
  bool WindowFocused() override { return focused.load(); }
  void ShowWindow() override {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (showWindow) showWindow();
    });
  }

  // Main thread only, set by Run.
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Notifier> notifier;
  std::function<void()> showWindow;
  // The window is the key window of the active application; kept by the window's delegate.
  std::atomic<bool> focused{false};
};

// "cmdorctrl+shift+q" as a key equivalent and its modifier mask.
NSString* keyEquivalent(const std::string& accel, NSEventModifierFlags* mask) {
  *mask = 0;
  std::string key = accel;
  for (size_t plus; (plus = key.find('+')) != std::string::npos; key.erase(0, plus + 1)) {
    std::string mod = key.substr(0, plus);
    if (mod == "cmdorctrl" || mod == "cmd" || mod == "command") *mask |= NSEventModifierFlagCommand;
    if (mod == "ctrl" || mod == "control") *mask |= NSEventModifierFlagControl;
    if (mod == "shift") *mask |= NSEventModifierFlagShift;
    if (mod == "alt" || mod == "option") *mask |= NSEventModifierFlagOption;
  }
  return [[NSString stringWithUTF8String:key.c_str()] lowercaseString];
}

// Brings the application to the front. macOS 14 replaced activateIgnoringOtherApps: with
// activate; an SDK older than 14 has only the former.
void activate(NSApplication* app) {
#if defined(__MAC_OS_X_VERSION_MAX_ALLOWED) && __MAC_OS_X_VERSION_MAX_ALLOWED >= 140000
  if (@available(macOS 14.0, *)) {
    [app activate];
  } else {
    [app activateIgnoringOtherApps:YES];
  }
#else
  [app activateIgnoringOtherApps:YES];
#endif
}

}  // namespace
}  // namespace shell

@interface QVMenuTarget : NSObject
@property(nonatomic) std::function<void()> action;
- (void)fire:(id)sender;
@end
@implementation QVMenuTarget
- (void)fire:(id)sender {
  if (_action) _action();
}
@end

@interface QVAppDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate>
@property(nonatomic) const shell::Options* options;
@property(nonatomic) shell::Context* context;
@property(nonatomic) std::atomic<bool>* focused;
@property(nonatomic, strong) NSWindow* window;
// At a quit: first on the main thread (window away, single-instance claim released), then on a
// thread of its own (shut-down hook, bounded wait for page calls).
@property(nonatomic) std::function<void()> leave;
@property(nonatomic) std::function<void()> finish;
@end

@implementation QVAppDelegate {
  BOOL _finishing;
}
// Every quit comes here: the menu item, the Dock, and the system's logout, restart or shutdown.
// The shut-down hook runs while the system waits (NSTerminateLater); the reply then lets the
// quit go on, and with it a logout or restart. The process ends inside terminate.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  if (_finishing) return NSTerminateLater;  // the first request is still finishing
  if (_options->onBeforeClose && _options->onBeforeClose(*_context)) return NSTerminateCancel;
  _finishing = YES;
  if (_leave) _leave();
  std::function<void()> finish = _finish;
  std::thread([finish] {
    if (finish) finish();
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp replyToApplicationShouldTerminate:YES];
    });
  }).detach();
  return NSTerminateLater;
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  [_window makeKeyAndOrderFront:nil];
  return YES;
}
- (void)windowDidBecomeKey:(NSNotification*)note {
  if (_focused != nullptr) *_focused = true;
}
- (void)windowDidResignKey:(NSNotification*)note {
  if (_focused != nullptr) *_focused = false;
}
- (BOOL)windowShouldClose:(NSWindow*)sender {
  if (_options->hideOnClose) {
    [NSApp hide:nil];
    return NO;
  }
  [NSApp terminate:nil];
  return NO;
}
@end

namespace shell {

base::Status Run(const Options& o) {
  @autoreleasepool {
    Workers workers;
    CocoaContext ctx;
    NSApplication* app = [NSApplication sharedApplication];
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    if (!o.mac.appearance.empty()) {
      app.appearance =
          [NSAppearance appearanceNamed:[NSString stringWithUTF8String:o.mac.appearance.c_str()]];
    }

    NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                              NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    if (o.mac.fullSizeContent) style |= NSWindowStyleMaskFullSizeContentView;
    NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, o.width, o.height)
                                                   styleMask:style
                                                     backing:NSBackingStoreBuffered
                                                       defer:NO];
    window.title = [NSString stringWithUTF8String:o.title.c_str()];
    window.contentMinSize = NSMakeSize(o.minWidth, o.minHeight);
    window.titlebarAppearsTransparent = o.mac.titlebarTransparent;
    window.titleVisibility = o.mac.hideTitle ? NSWindowTitleHidden : NSWindowTitleVisible;
    if (o.mac.toolbar) {
      window.toolbar = [[NSToolbar alloc] initWithIdentifier:@"main"];
      window.toolbar.showsBaselineSeparator = !o.mac.hideToolbarSeparator;
    }
    window.backgroundColor = [NSColor colorWithSRGBRed:o.background.r / 255.0
                                                 green:o.background.g / 255.0
                                                  blue:o.background.b / 255.0
                                                 alpha:o.background.a / 255.0];
    window.releasedWhenClosed = NO;

    std::map<std::string, Operation> ops;
    std::vector<std::string> names;
    for (const auto& b : o.bind) {
      ops[b.name] = b.call;
      names.push_back(b.name);
    }
    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config setURLSchemeHandler:[[QVSchemeHandler alloc] initWithAssets:o.assets]
                   forURLScheme:@"app"];
    WKUserScript* bridge = [[WKUserScript alloc]
          initWithSource:[NSString stringWithUTF8String:bridgeScript(names).c_str()]
           injectionTime:WKUserScriptInjectionTimeAtDocumentStart
        forMainFrameOnly:YES];
    [config.userContentController addUserScript:bridge];
    QVMessageHandler* handler = [[QVMessageHandler alloc] initWithOperations:ops
        spawn:[&workers](std::function<void()> fn) { workers.Spawn(std::move(fn)); }
        drag:[window] {
          NSEvent* down = NSApp.currentEvent;
          if (down.type == NSEventTypeLeftMouseDown) [window performWindowDragWithEvent:down];
        }];
    [config.userContentController addScriptMessageHandler:handler name:@"qvCall"];
    [config.userContentController addScriptMessageHandler:handler name:@"qvDrag"];
    WKWebView* view = [[WKWebView alloc] initWithFrame:window.contentView.bounds
                                         configuration:config];
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    // The view holds its navigation delegate weakly; this one lives as long as Run.
    __attribute__((objc_precise_lifetime)) QVNavigationPolicy* policy =
        [[QVNavigationPolicy alloc] init];
    view.navigationDelegate = policy;
    if (o.mac.webviewTransparent) [view setValue:@NO forKey:@"drawsBackground"];
    [window.contentView addSubview:view];

    NSMenu* bar = [[NSMenu alloc] init];
    NSMutableArray* targets = [NSMutableArray array];
    auto addItem = [&](NSMenu* menu, const std::string& label, const std::string& accel, SEL action,
                       id target) {
      NSEventModifierFlags mask = 0;
      NSString* key = accel.empty() ? @"" : keyEquivalent(accel, &mask);
      NSMenuItem* item =
          [[NSMenuItem alloc] initWithTitle:[NSString stringWithUTF8String:label.c_str()]
                                     action:action
                              keyEquivalent:key];
      item.keyEquivalentModifierMask = mask;
      item.target = target;
      [menu addItem:item];
    };
    for (const auto& sub : o.menu) {
      NSString* title = sub.editRole ? @"Edit" : [NSString stringWithUTF8String:sub.title.c_str()];
      NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
      NSMenuItem* top = [[NSMenuItem alloc] initWithTitle:title action:nil keyEquivalent:@""];
      top.submenu = menu;
      [bar addItem:top];
      if (sub.editRole) {
        // The responder chain carries these to the focused text field.
        addItem(menu, "Undo", "cmd+z", @selector(undo:), nil);
        addItem(menu, "Redo", "cmd+shift+z", @selector(redo:), nil);
        addItem(menu, "Cut", "cmd+x", @selector(cut:), nil);
        addItem(menu, "Copy", "cmd+c", @selector(copy:), nil);
        addItem(menu, "Paste", "cmd+v", @selector(paste:), nil);
        addItem(menu, "Paste and Match Style", "cmd+shift+alt+v", @selector(pasteAsPlainText:),
                nil);
        addItem(menu, "Delete", "", @selector(delete:), nil);
        addItem(menu, "Select All", "cmd+a", @selector(selectAll:), nil);
        continue;
      }
      for (const auto& item : sub.items) {
        QVMenuTarget* t = [[QVMenuTarget alloc] init];
        auto onClick = item.onClick;
        t.action = [&workers, onClick] {
          if (onClick) workers.Spawn(onClick);
        };
        [targets addObject:t];
        addItem(menu, item.label, item.accelerator, @selector(fire:), t);
      }
    }
    app.mainMenu = bar;

    QVAppDelegate* delegate = [[QVAppDelegate alloc] init];
    delegate.options = &o;
    delegate.context = &ctx;
    delegate.focused = &ctx.focused;
    delegate.window = window;
    ctx.showWindow = [window] {
      [NSApp unhide:nil];
      [window makeKeyAndOrderFront:nil];
      activate(NSApp);
    };
    if (o.tray.enabled) {
      Tray::Actions actions;
      actions.toggle = [&workers, &o] {
        if (o.tray.onToggle) workers.Spawn(o.tray.onToggle);
      };
      actions.show = ctx.showWindow;
      actions.quit = [] { [NSApp terminate:nil]; };
      ctx.tray = Tray::Create(o.tray.initial, std::move(actions));
    }
    app.delegate = delegate;
    window.delegate = delegate;

    dispatch_source_t knock = nil;
    if (o.instance != nullptr) {
      knock = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, o.instance->fd(), 0,
                                     dispatch_get_main_queue());
      SingleInstance* instance = o.instance;
      dispatch_source_set_event_handler(knock, ^{
        if (instance->Answer()) {
          [NSApp unhide:nil];
          [window makeKeyAndOrderFront:nil];
        }
      });
      // The descriptor may close only once the source has let go of it.
      dispatch_source_set_cancel_handler(knock, ^{
        instance->Release();
      });
      dispatch_resume(knock);
    }

    [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:@"app://localhost/"]]];
    [window center];
    // Started hidden (at login): the menu bar's indicator is the way to the window.
    if (!o.startHidden || ctx.tray == nullptr) {
      [window makeKeyAndOrderFront:nil];
      activate(app);
    }
    std::thread startup;
    if (o.onStartup) startup = std::thread([&] { o.onStartup(ctx); });

    delegate.leave = [knock, window, &ctx] {
      if (knock != nil) dispatch_source_cancel(knock);  // releases the single-instance claim
      [window orderOut:nil];
      ctx.tray.reset();
    };
    delegate.finish = [&] {
      const auto drainBy = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      if (startup.joinable()) startup.join();
      if (o.onShutdown) o.onShutdown(ctx);
      workers.Drain(drainBy);
    };

    // A quit ends the process inside terminate, once the shut-down above has run; this frame
    // stays alive until then, which the two hooks rely on.
    [app run];
  }
  return base::ok();
}

}  // namespace shell
