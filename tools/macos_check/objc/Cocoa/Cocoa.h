// GNUstep's Cocoa, then the newer AppKit names the shell uses that GNUstep lacks, as the macOS
// SDK declares them (values included). For the syntax check of the shell against GNUstep only;
// never part of a build.
#pragma once

#include_next <Cocoa/Cocoa.h>

// NSEvent.h, macOS 10.12 names.
enum : NSEventModifierFlags {
  NSEventModifierFlagCapsLock = 1 << 16,
  NSEventModifierFlagShift = 1 << 17,
  NSEventModifierFlagControl = 1 << 18,
  NSEventModifierFlagOption = 1 << 19,
  NSEventModifierFlagCommand = 1 << 20,
};
enum : NSEventType {
  NSEventTypeLeftMouseDown = 1,
  NSEventTypeLeftMouseUp = 2,
};

// NSWindow.h
typedef NS_ENUM(NSInteger, NSWindowTitleVisibility) {
  NSWindowTitleVisible = 0,
  NSWindowTitleHidden = 1,
};

@interface NSWindow (MacOSNewerAppKit)
// GNUstep declares the content view as a plain id, which has no properties to read.
@property(strong) __kindof NSView* contentView;
@property BOOL titlebarAppearsTransparent;
@property NSWindowTitleVisibility titleVisibility;
- (void)performWindowDragWithEvent:(NSEvent*)event;
@end

// NSApplication.h (NSApplicationActivationPolicy itself is in GNUstep's NSRunningApplication.h).
@interface NSApplication (MacOSNewerAppKit)
@property(strong) NSAppearance* appearance;
- (NSApplicationActivationPolicy)activationPolicy;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
// macOS 14.
- (void)activate;
@end

// NSImage.h: drawn images (macOS 10.8), template images (drawn in the menu bar's colours) and
// system symbols (macOS 11).
@interface NSImage (MacOSNewerAppKit)
+ (instancetype)imageWithSize:(NSSize)size
                      flipped:(BOOL)drawingHandlerShouldBeCalledWithFlippedContext
               drawingHandler:(BOOL (^)(NSRect dstRect))drawingHandler;
+ (instancetype)imageWithSystemSymbolName:(NSString*)symbolName
                 accessibilityDescription:(NSString*)description;
- (BOOL)isTemplate;
- (void)setTemplate:(BOOL)isTemplate;
@end

// NSMenuItem.h, macOS 10.5.
@interface NSMenuItem (MacOSNewerAppKit)
@property(getter=isHidden) BOOL hidden;
@end

// NSStatusItem.h: the status item's button (macOS 10.10) and visibility (10.12).
@interface NSStatusItem (MacOSNewerAppKit)
@property(readonly, strong) NSStatusBarButton* button;
@property(getter=isVisible) BOOL visible;
@end
