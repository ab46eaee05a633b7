#include "app/cmdline.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "base/format.h"

namespace app {
namespace {

struct Flag {
  const char* name;
  const char* kind;  // "" for on/off flags, else the value's type in the usage text
  const char* usage;
  const char* defaultText;
  std::function<bool(Options&, const std::string&)> set;  // false: the value is malformed
};

bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
  } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool parseInt(const std::string& v, int64_t& out) {
  if (v.empty()) return false;
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size()) return false;
  for (size_t k = i; k < v.size(); ++k) {
    if (v[k] < '0' || v[k] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = n;
  return true;
}

const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"addr", "string", "helper control address: unix:PATH, or a loopback HOST:PORT for development", "\"127.0.0.1:0\"",
       [](Options& o, const std::string& v) { return o.addr = v, true; }},
      {"daemon", "", "run as a persistent LaunchDaemon (no GUI-liveness exit)", "false",
       [](Options& o, const std::string& v) { return parseBool(v, o.daemon); }},
      {"gui-pid", "int", "GUI process id to watch for liveness", "0",
       [](Options& o, const std::string& v) { return parseInt(v, o.guiPid); }},
      {"hidden", "", "start with the window hidden (the tray only; for start at login)", "false",
       [](Options& o, const std::string& v) { return parseBool(v, o.hidden); }},
      {"helper", "", "run the privileged tunnel helper (internal)", "false",
       [](Options& o, const std::string& v) { return parseBool(v, o.helper); }},
      {"outside", "", "start the program after -- outside the tunnel (quorvantis --outside -- PROGRAM ARGS...)", "false",
       [](Options& o, const std::string& v) { return parseBool(v, o.outside); }},
      {"token", "string", "helper auth token", "\"\"",
       [](Options& o, const std::string& v) { return o.token = v, true; }},
      {"token-file", "string",
       "file holding the helper auth token (owner-only permissions; instead of -token)", "\"\"",
       [](Options& o, const std::string& v) { return o.tokenFile = v, true; }},
  };
  return table;
}

UsageExit bad(const std::string& problem) { return UsageExit{2, problem + "\n" + usageText()}; }

}  // namespace

std::string usageText() {
  std::string out = "Usage of quorvantis:\n";
  for (const auto& f : flags()) {
    out += base::cat("  -", f.name, *f.kind ? " " : "", f.kind, "\n    \t", f.usage, " (default ",
                     f.defaultText, ")\n");
  }
  return out;
}

std::variant<Options, UsageExit> parseCommandLine(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not an option
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options and is itself consumed
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") return UsageExit{0, usageText()};
    const Flag* flag = nullptr;
    for (const auto& f : flags()) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) return bad("flag provided but not defined: -" + name);
    if (!*flag->kind && !hasValue) {
      value = "true";  // a bare on/off flag
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!flag->set(o, value)) {
      return bad(base::cat("invalid value ", base::quote(value), " for flag -", name,
                           ": parse error"));
    }
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

}  // namespace app
