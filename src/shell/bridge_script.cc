/*
 * Builds the JavaScript that crosses between page and shell, and reads what comes back.
 * bridgeScript fills a template with the operation names and handler names; a call posted by that
 * script is checked by parsePageCall, and its id returns in resolveScript or rejectScript, whose
 * text calls __qvSettle to settle the matching promise.
 */
#include "shell/bridge_script.h"

namespace shell {

namespace {

// The pending promises live in the closure; only __qvSettle is reachable from outside, and it
// settles each id once.
constexpr std::string_view kScript = R"JS((function () {
  if (window.qv && window.qv.__bridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var pending = {};
  var next = 1;
  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending[id] = [resolve, reject];
      try {
        handlers.@CALL@.postMessage(JSON.stringify({ id: id, op: op, args: args }));
      } catch (e) {
        delete pending[id];
        reject(String(e && e.message ? e.message : e));
      }
    });
  }
  var app = {};
  @OPS@.forEach(function (op) {
    app[op] = function () { return call(op, Array.prototype.slice.call(arguments)); };
  });
  Object.defineProperty(window, '__qvSettle', {
    value: function (id, ok, value) {
      var p = pending[id];
      if (!p) return;
      delete pending[id];
      (ok ? p[0] : p[1])(value);
    },
  });
  window.qv = { App: app, __bridge: true };
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    if (!e.target.closest('[data-qv-drag]') || e.target.closest('[data-qv-nodrag]')) return;
    e.preventDefault();
    handlers.@DRAG@.postMessage('');
  }, true);
})();)JS";

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. An empty placeholder would match forever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridgeScript(const std::vector<std::string>& operations) {
  std::string s(kScript);
  // The names go in as a JSON array, which is also a JavaScript array literal that forEach can
  // walk.
  replaceAll(s, "@OPS@", base::dumpCompact(base::Json(operations)));
  replaceAll(s, "@CALL@", kCallHandler);
  replaceAll(s, "@DRAG@", kDragHandler);
  return s;
}

bool fromAppPage(bool mainFrame, std::string_view frameURL) {
  return mainFrame && frameURL.size() > kAppScheme.size() + 3 &&
         frameURL.substr(0, kAppScheme.size()) == kAppScheme &&
         frameURL.substr(kAppScheme.size(), 3) == "://";
}

base::Result<PageCall> parsePageCall(std::string_view text) {
  auto j = base::parseStrict(text);
  if (!j) return base::Error::Wrap("page call", j.error());
  const auto& v = *j;
  // Each key is looked up only after contains has found it. An id of "1" or 1.5 is refused.
  if (!v.is_object() || !v.contains("id") || !v["id"].is_number_integer() || !v.contains("op") ||
      !v["op"].is_string()) {
    return base::Error("page call: want {\"id\",\"op\",\"args\"}");
  }
  PageCall c;
  c.id = v["id"].get<int64_t>();
  c.op = v["op"].get<std::string>();
  // Missing or non-array args become [], so an operation can rely on getting an array.
  c.args = v.contains("args") && v["args"].is_array() ? v["args"] : base::Json::array();
  return c;
}

std::string resolveScript(int64_t id, const base::Json& value) {
  return "window.__qvSettle(" + std::to_string(id) + ",true," + base::dumpCompact(value) + ");";
}

// Wrapping the text in Json makes it a quoted, escaped string literal; false selects the promise's
// reject function.
std::string rejectScript(int64_t id, const std::string& text) {
  return "window.__qvSettle(" + std::to_string(id) + ",false," +
         base::dumpCompact(base::Json(text)) + ");";
}

}  // namespace shell
