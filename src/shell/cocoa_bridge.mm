// macOS: the page's scheme and the page-call channel of the Cocoa shell (WKWebView, macOS
// 10.13+). Calls run on worker threads; their scripts are evaluated on the main queue.
#import "shell/cocoa_bridge.h"

#include <string>

#include "shell/bridge_script.h"

@implementation QVSchemeHandler {
  shell::Assets _assets;
}

- (instancetype)initWithAssets:(shell::Assets)assets {
  if ((self = [super init])) _assets = assets;
  return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  std::string path = task.request.URL.path.UTF8String ?: "/";
  const shell::Asset* a = shell::findAsset(_assets, path);
  if (a == nullptr) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorFileDoesNotExist
                                           userInfo:nil]];
    return;
  }
  NSString* type = [NSString stringWithUTF8String:std::string(shell::mimeType(a->path)).c_str()];
  NSDictionary* headers = @{
    @"Content-Type" : type,
    @"Content-Length" : [NSString stringWithFormat:@"%zu", a->data.size()],
  };
  NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:task.request.URL
                                                            statusCode:200
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:headers];
  [task didReceiveResponse:response];
  [task didReceiveData:[NSData dataWithBytesNoCopy:const_cast<char*>(a->data.data())
                                            length:a->data.size()
                                      freeWhenDone:NO]];
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}

@end

@implementation QVMessageHandler {
  std::map<std::string, shell::Operation> _ops;
  std::function<void(std::function<void()>)> _spawn;
  std::function<void()> _drag;
}

- (instancetype)initWithOperations:(std::map<std::string, shell::Operation>)ops
                             spawn:(std::function<void(std::function<void()>)>)spawn
                              drag:(std::function<void()>)drag {
  if ((self = [super init])) {
    _ops = std::move(ops);
    _spawn = std::move(spawn);
    _drag = std::move(drag);
  }
  return self;
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  NSString* frameURL = message.frameInfo.request.URL.absoluteString;
  if (!shell::fromAppPage(message.frameInfo.isMainFrame,
                          frameURL != nil ? std::string([frameURL UTF8String]) : std::string())) {
    return;
  }
  if ([message.name isEqualToString:@"qvDrag"]) {
    _drag();
    return;
  }
  if (![message.body isKindOfClass:[NSString class]]) return;
  auto call = shell::parsePageCall([(NSString*)message.body UTF8String]);
  if (!call) return;
  __weak WKWebView* view = message.webView;
  auto settle = [view](std::string script) {
    dispatch_async(dispatch_get_main_queue(), ^{
      [view evaluateJavaScript:[NSString stringWithUTF8String:script.c_str()]
             completionHandler:nil];
    });
  };
  auto it = _ops.find(call->op);
  if (it == _ops.end()) {
    settle(shell::rejectScript(call->id, "unknown operation " + call->op));
    return;
  }
  _spawn([op = it->second, c = std::move(*call), settle] {
    auto r = op(c.args);
    settle(r ? shell::resolveScript(c.id, *r) : shell::rejectScript(c.id, r.error().message()));
  });
}

@end

@implementation QVNavigationPolicy

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  NSURL* url = action.request.URL;
  std::string scheme = url.scheme != nil ? std::string([url.scheme UTF8String]) : std::string();
  if (scheme == shell::kAppScheme) {
    decisionHandler(WKNavigationActionPolicyAllow);
    return;
  }
  decisionHandler(WKNavigationActionPolicyCancel);
  // A link the user followed to the web opens in the browser; anything else goes nowhere.
  if (scheme == "https" || scheme == "http") [[NSWorkspace sharedWorkspace] openURL:url];
}

@end
