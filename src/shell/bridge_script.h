// The script every shell injects into the page before the page's own scripts run. It defines
// window.qv.App with one function per bound operation; a call posts {"id","op","args"} as a JSON
// text to the native message handler kCallHandler and returns a Promise, which the shell settles
// by running settleScript on the main thread. A press inside a [data-qv-drag] area and outside
// any [data-qv-nodrag] control posts to kDragHandler, and the shell starts moving the window.
// Both WebKit ports offer window.webkit.messageHandlers, so the same text serves them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace shell {

inline constexpr std::string_view kCallHandler = "qvCall";
// The scheme the shell serves the page under; only documents of it may call the app.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kDragHandler = "qvDrag";

std::string bridgeScript(const std::vector<std::string>& operations);

// A page call as posted by the bridge.
struct PageCall {
  int64_t id = 0;
  std::string op;
  base::Json args;  // always an array
};

// Whether a message from a frame may reach the bound operations (or move the window): only the
// main frame, showing a document of kAppScheme.
bool fromAppPage(bool mainFrame, std::string_view frameURL);

// Reads the posted JSON text; an error for anything the bridge would not send.
base::Result<PageCall> parsePageCall(std::string_view text);

// The script that resolves call `id` with the JSON value, or rejects it with the text.
std::string resolveScript(int64_t id, const base::Json& value);
std::string rejectScript(int64_t id, const std::string& text);

}  // namespace shell
