// macOS: the objects the Cocoa shell hands to WKWebView. QVSchemeHandler serves the embedded
// assets under the shell's scheme; QVMessageHandler takes the bridge's page calls (each run by
// `spawn` on a worker thread, settled on the main queue) and drag requests, from the main frame
// of the app's own scheme only; QVNavigationPolicy keeps the view on that scheme.
#pragma once

#import <WebKit/WebKit.h>

#include <functional>
#include <map>
#include <string>

#include "shell/assets.h"
#include "shell/shell.h"

@interface QVSchemeHandler : NSObject <WKURLSchemeHandler>
- (instancetype)initWithAssets:(shell::Assets)assets;
@end

@interface QVMessageHandler : NSObject <WKScriptMessageHandler>
- (instancetype)initWithOperations:(std::map<std::string, shell::Operation>)ops
                             spawn:(std::function<void(std::function<void()>)>)spawn
                              drag:(std::function<void()>)drag;
@end

@interface QVNavigationPolicy : NSObject <WKNavigationDelegate>
@end
