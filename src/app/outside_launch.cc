#include "app/outside_launch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/prefs.h"
#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sys_error.h"
#include "ipc/token.h"
#include "ipc/unix_socket.h"

namespace app {
namespace {

constexpr int kLimitMs = 5000;

// A helper that went away mid-request must not end this process with SIGPIPE: an ignored signal
// would stay ignored in the program after exec.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

base::Result<int> httpStatusOf(std::string_view line) {
  if (line.substr(0, 7) != "HTTP/1." || line.size() < 12 || line[8] != ' ') {
    return base::Error("not an HTTP answer");
  }
  int code = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return base::Error("not an HTTP answer");
    code = code * 10 + (c - '0');
  }
  return code;
}

base::Result<std::string> tokenFromPrefs(const std::string& path) {
  auto text = base::readWholeFile(path);
  if (!text) return base::Error(base::cat("no preferences at ", path));
  auto j = base::parseStrict(*text);
  if (!j.ok() || !j->is_object() || !j->contains("helper_token") ||
      !(*j)["helper_token"].is_string() || (*j)["helper_token"].get<std::string>().empty()) {
    return base::Error(base::cat("no helper token in ", path));
  }
  return (*j)["helper_token"].get<std::string>();
}

base::Result<bool> askOutside(const std::string& socketPath, const std::string& token) {
  // The token goes only to a root helper on a socket in root's folder.
  auto fd = ipc::dialUnix(socketPath, 0, kLimitMs);
  if (!fd) return fd.error();
  const int s = *fd;
  timeval tv{kLimitMs / 1000, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  const std::string req = base::cat("POST /outside HTTP/1.1\r\nHost: localhost\r\n",
                                    ipc::kTokenHeader, ": ", token,
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(s, req.data() + sent, req.size() - sent, kSendFlags);
    if (n <= 0) {
      int e = errno;
      ::close(s);
      return base::sysError("send to the helper", e);
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[1024];
  while (answer.size() < 64 * 1024) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  auto code = httpStatusOf(answer.substr(0, answer.find('\r')));
  if (!code) return base::Error("the helper's answer is cut off");
  if (*code >= 200 && *code <= 299) return true;
  if (*code == 409) return false;
  size_t body = answer.find("\r\n\r\n");
  std::string text = body == std::string::npos ? "" : answer.substr(body + 4);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return base::Error(base::cat("helper POST /outside: ", *code, " ", text));
}

int runOutside(const std::vector<std::string>& program) {
  if (program.empty()) {
    std::fputs("usage: quorvantis --outside -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const std::string prefs = prefsPath([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  auto token = tokenFromPrefs(prefs);
  base::Result<bool> moved = token ? askOutside(*ipc::unixSocketPath(ipc::defaultHelperAddress()),
                                                *token)
                                   : base::Result<bool>(token.error());
  if (!moved) {
    std::fprintf(stderr, "quorvantis: %s; starting %s as usual\n", moved.error().message().c_str(),
                 program[0].c_str());
  }
  std::vector<char*> argv;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "quorvantis: %s: %s\n", program[0].c_str(), std::strerror(errno));
  return 127;
}

}  // namespace app
