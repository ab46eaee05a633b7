/*
 * Builds the text of the login entry for both Linux and macOS and switches the entry on or off.
 * setAutostart asks autostartPath where the entry belongs, then either removes that file or has
 * autostartEntry make the text and hands it to writePrefsFile. On Linux the text comes from
 * desktopEntry, which passes the executable's path through desktopExecArg; on macOS it comes from
 * launchAgentPlist. Nothing is kept between calls: the file on disk is the whole state.
 */
#include "app/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "elevate/elevate.h"

namespace app {

namespace {

// Characters that make the entry specification quote an argument.
bool reserved(char c) { return std::strchr(" \t\"'\\><~|&;$*?#()`", c) != nullptr; }

}  // namespace

base::Result<std::string> desktopExecArg(const std::string& arg) {
  std::string exec;  // the argument as the Exec key's own syntax wants it
  bool quote = arg.empty();
  for (char c : arg) {
    // A line break would end the Exec line, and what follows it would be read as a key of its own.
    if (c == '\n' || c == '\r' || c == '\0') {
      return base::Error("autostart: a path with a line break cannot go into a desktop entry");
    }
    // Quoting is settled over the whole argument first, since one reserved character puts all of
    // it in quotes. A percent sign is not reserved: /100%/q becomes /100%%/q, unquoted.
    if (reserved(c)) quote = true;
  }
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";  // a field code otherwise
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      exec += '\\';
      exec += c;
    } else {
      exec += c;
    }
  }
  // The outer quotes go on after the loop, or they would be escaped as well.
  if (quote) exec = "\"" + exec + "\"";
  // The key's value is a string: its own escapes come on top.
  std::string value;
  // A dollar sign has become \$ by now and leaves here as \\$; a single backslash has become two
  // and leaves as four.
  for (char c : exec) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

base::Result<std::string> desktopEntry(const std::string& exe) {
  auto arg = desktopExecArg(exe);
  if (!arg) return arg.error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvantis\n"
         "Comment=VPN in the background, in the tray\n"
         "Exec=" +
         *arg + " " + kHiddenFlag +
         "\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string launchAgentPlist(const std::string& exe) {
  // The executable's path is the one part that varies, so it alone goes through xmlEscape; a bare
  // & in it would make the XML invalid.
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "  <key>Label</key>\n"
             "  <string>") +
         kLaunchAgentLabel +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         elevate::xmlEscape(exe) +
         "</string>\n"
         "    <string>" +
         kHiddenFlag +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>LimitLoadToSessionType</key>\n"
         "  <string>Aqua</string>\n"
         "  <key>ProcessType</key>\n"
         "  <string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

base::Status setAutostart(bool on, const std::string& exe, const EnvLookup& env) {
  std::string path = autostartPath(env);
  if (!on) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return base::Error("autostart: remove " + path + ": " + std::strerror(errno));
    }
    return base::ok();
  }
  // The text is made before the file is touched, so a path that cannot be written as an entry
  // leaves an earlier entry as it was.
  auto text = autostartEntry(exe);
  if (!text) return text.error();
  auto st = writePrefsFile(path, *text);
  if (!st) return base::Error::WrapText("autostart", st.error());
  return base::ok();
}

}  // namespace app
