// The indicator's four icons: the product's shield, drawn in the colour of the state. Kept as
// drawings so every tray size gets sharp lines.
#include "shell/tray.h"

namespace shell {

namespace {

// A macro rather than a constant, because the drawings join it to the raw strings around it by
// literal concatenation, which a constexpr variable cannot take part in. The string before it ends
// with the opening quote of the d attribute and the one after it starts with the closing quote.
#define QV_SHIELD_PATH "M11 1.6 3.9 4.4v5.6c0 4.5 3 8.2 7.1 9.4 4.1-1.2 7.1-4.9 7.1-9.4V4.4L11 1.6z"

constexpr std::string_view kDisconnected =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
    R"(<path d=")" QV_SHIELD_PATH
    R"(" fill="none" stroke="#8398b2" stroke-width="1.6" stroke-linejoin="round"/>)"
    R"(</svg>)";
constexpr std::string_view kConnecting =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
    R"(<path d=")" QV_SHIELD_PATH
    R"(" fill="none" stroke="#38bdf8" stroke-width="1.6" stroke-linejoin="round"/>)"
    R"(<circle cx="7.6" cy="10.4" r="1.2" fill="#38bdf8"/><circle cx="11" cy="10.4" r="1.2" fill="#38bdf8"/>)"
    R"(<circle cx="14.4" cy="10.4" r="1.2" fill="#38bdf8"/></svg>)";
// The shield is filled here, and the tick follows it because SVG paints later elements on top.
constexpr std::string_view kProtected =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
    R"(<path d=")" QV_SHIELD_PATH R"(" fill="#34d399"/>)"
    R"(<path d="m7.7 10.6 2.4 2.4 4.4-4.6" fill="none" stroke="#06281d" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(</svg>)";
constexpr std::string_view kTrouble =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">)"
    R"(<path d=")" QV_SHIELD_PATH R"(" fill="#fbbf24"/>)"
    R"(<path d="M11 6.4v5" stroke="#3a2a05" stroke-width="2" stroke-linecap="round"/>)"
    R"(<circle cx="11" cy="14.4" r="1.2" fill="#3a2a05"/></svg>)";

#undef QV_SHIELD_PATH

}  // namespace

// The Linux tray uses this name both for the file it writes, with .svg added, and for the icon it
// asks the indicator to show. With no default case a compiler can warn about an unhandled state;
// at run time one would get the disconnected name.
std::string_view trayIconName(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::connecting:
      return "quorvantis-connecting";
    case TrayIcon::protectedOn:
      return "quorvantis-protected";
    case TrayIcon::trouble:
      return "quorvantis-trouble";
    case TrayIcon::disconnected:
      break;
  }
  return "quorvantis-disconnected";
}

// The view refers to static text, so it stays valid for the whole run.
std::string_view trayIconSVG(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::connecting:
      return kConnecting;
    case TrayIcon::protectedOn:
      return kProtected;
    case TrayIcon::trouble:
      return kTrouble;
    case TrayIcon::disconnected:
      break;
  }
  return kDisconnected;
}

}  // namespace shell
