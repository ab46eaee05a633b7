#include "app/tray_view.h"

namespace app {

namespace {

struct Texts {
  const char* protectedOn;
  const char* unprotected;
  const char* connecting;
  const char* disconnecting;
  const char* serverProblem;
  const char* noNetwork;
  const char* recovering;
  const char* blocked;
  const char* connect;
  const char* disconnect;
  const char* server;  // followed by the server's name
  const char* show;
  const char* quit;
  const char* stoppedTitle;
  const char* stoppedServer;
  const char* stoppedNetwork;
  const char* stoppedHelper;
  const char* stoppedBlocked;
  const char* stoppedOther;
  const char* worksTitle;
  const char* worksThrough;  // followed by the server's name
  const char* works;
};

constexpr Texts kEnglish{
    "Protected",
    "Not protected",
    "Connecting\u2026",
    "Disconnecting\u2026",
    "Connection problem",
    "No network",
    "Reconnecting\u2026",
    "Traffic blocked",
    "Connect",
    "Disconnect",
    "Server: ",
    "Show window",
    "Quit Quorvantis",
    "The VPN stopped working",
    "The server is not answering. We keep trying; you can also pick another server.",
    "The computer has no connection to the internet. The tunnel resumes when the network is back.",
    "The VPN service stopped, so the tunnel is down.",
    "The tunnel is down and the kill switch is holding your traffic back.",
    "Traffic does not go through the tunnel right now.",
    "The VPN works again",
    "Your traffic goes through ",
    "Your traffic goes through the tunnel again.",
};

constexpr Texts kRussian{
    "Защищено",
    "Не защищено",
    "Подключение\u2026",
    "Отключение\u2026",
    "Проблема с соединением",
    "Нет сети",
    "Переподключение\u2026",
    "Трафик заблокирован",
    "Подключиться",
    "Отключиться",
    "Сервер: ",
    "Показать окно",
    "Выйти из Quorvantis",
    "VPN перестал работать",
    "Сервер не отвечает. Мы продолжаем пытаться; можно также выбрать другой сервер.",
    "У компьютера нет подключения к интернету. Туннель возобновит работу, когда сеть вернётся.",
    "Служба VPN остановилась, туннель не работает.",
    "Туннель не работает, и аварийная блокировка удерживает трафик.",
    "Трафик сейчас не проходит через туннель.",
    "VPN снова работает",
    "Трафик снова идёт через ",
    "Трафик снова идёт через туннель.",
};

const Texts& textsFor(std::string_view lang) { return lang == "ru" ? kRussian : kEnglish; }

bool healthy(const std::string& h) { return h.empty() || h == "ok"; }

}  // namespace

bool tunnelWorks(const StatusInfo& s) { return s.state == "connected" && healthy(s.health); }

shell::TrayView trayView(const StatusInfo& s, TrayBusy busy, std::string_view server,
                         std::string_view lang) {
  const Texts& t = textsFor(lang);
  shell::TrayView v;
  v.title = "Quorvantis";
  v.show = t.show;
  v.quit = t.quit;
  if (!server.empty()) v.server = std::string(t.server) + std::string(server);
  const bool connected = s.state == "connected";
  const bool connecting = s.state == "connecting" || busy == TrayBusy::connect;
  // The item undoes what is up or under way, as the window's button does.
  // Traffic the kill switch holds back is let go by a disconnect, too.
  v.toggle = connected || connecting || s.blocked ? t.disconnect : t.connect;
  v.toggleEnabled = busy != TrayBusy::disconnect;
  if (busy == TrayBusy::disconnect) {
    v.icon = connected ? shell::TrayIcon::protectedOn : shell::TrayIcon::disconnected;
    v.stateLine = t.disconnecting;
  } else if (s.blocked && !connected) {
    v.icon = shell::TrayIcon::trouble;
    v.stateLine = t.blocked;
  } else if (connecting) {
    v.icon = shell::TrayIcon::connecting;
    v.stateLine = t.connecting;
  } else if (connected && s.health == "server_unreachable") {
    v.icon = shell::TrayIcon::trouble;
    v.stateLine = t.serverProblem;
  } else if (connected && s.health == "no_network") {
    v.icon = shell::TrayIcon::trouble;
    v.stateLine = t.noNetwork;
  } else if (connected && s.health == "recovering") {
    v.icon = shell::TrayIcon::trouble;
    v.stateLine = t.recovering;
  } else if (connected) {
    // A health this build cannot name counts as working, as in the window.
    v.icon = shell::TrayIcon::protectedOn;
    v.stateLine = t.protectedOn;
  } else {
    v.icon = shell::TrayIcon::disconnected;
    v.stateLine = t.unprotected;
  }
  return v;
}

NoticeText stoppedNotice(const StatusInfo& s, std::string_view lang) {
  const Texts& t = textsFor(lang);
  const char* body = t.stoppedOther;
  if (s.blocked) {
    body = t.stoppedBlocked;
  } else if (s.unreachable || s.state == "disconnected") {
    body = t.stoppedHelper;
  } else if (s.health == "server_unreachable") {
    body = t.stoppedServer;
  } else if (s.health == "no_network") {
    body = t.stoppedNetwork;
  }
  return {t.stoppedTitle, body};
}

NoticeText worksNotice(std::string_view server, std::string_view lang) {
  const Texts& t = textsFor(lang);
  if (server.empty()) return {t.worksTitle, t.works};
  return {t.worksTitle, std::string(t.worksThrough) + std::string(server) + "."};
}

}  // namespace app
