#include "ipc/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "ipc/peer_owner.h"
#include "ipc/token.h"

namespace ipc {
namespace {

// What one transfer collected.
struct Answer {
  std::string body;
  bool truncated = false;    // the body went past kMaxAnswer; reading stopped there
  bool headerDone = false;   // a final (non-1xx) answer's header has been received
  long code = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  // Can't underflow: the body never grows past kMaxAnswer. An answer of exactly that size fits;
  // one more byte sets `truncated`.
  size_t room = Client::kMaxAnswer - a->body.size();
  if (len > room) {
    a->body.append(data, room);
    a->truncated = true;
    return 0;  // ends the transfer: the rest of the answer is not read
  }
  a->body.append(data, len);
  return len;
}

// libcurl passes one complete header line per call. Each status line overwrites `code`, so after
// an interim 100 the blank line doesn't set headerDone, while the one ending a 200 header does.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. A line
    // without a space gives 0.
    a->code = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && a->code >= 200) {
    a->headerDone = true;
  }
  return len;
}

std::string trimSpace(const std::string& s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The owner check, run by libcurl once a connection is up and before the request is sent on it.
struct OwnerCheck {
  uint32_t required = 0;
  std::optional<base::Error> refused;  // set when the request was not sent
};

int onConnected(void* user, char* peerIP, char* localIP, int peerPort, int localPort) {
  auto* check = static_cast<OwnerCheck*>(user);
  auto owner = connectionPeerOwner(localIP, localPort, peerIP, peerPort);
  // Fails closed: if the owner can't be determined, the request, which carries the token, isn't
  // sent.
  if (!owner) {
    check->refused = owner.error();
    return CURL_PREREQFUNC_ABORT;
  }
  if (*owner != check->required) {
    // The uid travels as a ForeignListener detail, so callers can tell this case from other errors
    // without parsing the message.
    check->refused = base::Error::WithDetail(
        base::cat("helper port ", peerPort, " is held by another user (uid ", *owner, ")"),
        ForeignListener{*owner});
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The Unix socket: its folder is checked before libcurl connects, and the listener's user once
// it has, before anything is sent.
struct UnixCheck {
  std::string path;
  uint32_t required = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::optional<base::Error> refused;
};

int rememberSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<UnixCheck*>(user)->fd = fd;
  return CURL_SOCKOPT_OK;
}

int onUnixConnected(void* user, char*, char*, int, int) {
  auto* check = static_cast<UnixCheck*>(user);
  auto st = check->fd == CURL_SOCKET_BAD ? base::Status(base::Error("no socket"))
                                         : checkListener(check->fd, check->path, check->required);
  if (!st) {
    check->refused = st.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's global set-up is not thread-safe; do it once before the first handle.
void initCurl() {
  // A function-local static is initialized exactly once, even when several threads make their
  // first request together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

Client::Client(const std::string& addr, std::string token) : token_(std::move(token)) {
  if (auto path = unixSocketPath(addr)) {
    socketPath_ = *path;
    base_ = "http://localhost";
  } else {
    base_ = "http://" + addr;
  }
}

Client NewClient(const std::string& addr, const std::string& token) { return Client(addr, token); }

base::Result<std::string> Client::call(const char* method, const char* path,
                                       const std::optional<base::Json>& body) {
  initCurl();
  std::string payload;
  if (body) payload = base::dumpCompact(*body);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Error("helper: cannot make an HTTP request");
  std::string url = base_ + path;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  addHeader(base::cat(kTokenHeader, ": ", token_));
  if (body) addHeader("Content-Type: application/json");
  addHeader("Expect:");  // no 100-continue round trip for a small body

  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::string(method) == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (std::string(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback is never proxied
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  OwnerCheck check;
  UnixCheck dial;
  std::string where = socketPath_.empty() ? base::quote(url) : base::cat("unix:", socketPath_);
  if (!socketPath_.empty()) {
    // The owner is always checked on the socket: it is what the socket is for.
    dial.path = socketPath_;
    dial.required = owner_.value_or(effectiveUid());
    if (auto st = checkSocketFolder(socketFolderOf(socketPath_), dial.required); !st) {
      return base::Error::Wrap(base::cat(method, " ", where), st.error());
    }
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, rememberSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &dial);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onUnixConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &dial);
  } else if (owner_) {
    check.required = *owner_;
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &check);
  }

  CURLcode rc = curl_easy_perform(c);
  if (check.refused) return base::Error::Wrap(base::cat(method, " ", where), *check.refused);
  if (dial.refused) return base::Error::Wrap(base::cat(method, " ", where), *dial.refused);
  // Once the answer's header is in, a failure while reading its body (including the stop at
  // kMaxAnswer) is not an error of the request: the status and what was read are used.
  if (rc != CURLE_OK && !answer.headerDone) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Error(base::cat(method, " ", where, ": ", why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) code = answer.code;
  if (code < 200 || code > 299) {
    return base::Error::WithDetail(
        base::cat("helper ", method, " ", path, ": ", static_cast<long long>(code), " ",
                  trimSpace(answer.body)),
        HelperStatus{static_cast<int>(code)});
  }
  return std::move(answer.body);
}

base::Status Client::Ping() {
  auto r = call("GET", "/ping", std::nullopt);
  return r ? base::ok() : base::Status(r.error());
}

base::Status Client::Connect(const session::Params& p) {
  auto r = call("POST", "/connect", toJson(p));
  return r ? base::ok() : base::Status(r.error());
}

base::Status Client::Outside() {
  auto r = call("POST", "/outside", std::nullopt);
  return r ? base::ok() : base::Status(r.error());
}

base::Status Client::SetBypass(const session::Bypass& rules) {
  auto r = call("POST", "/bypass", toJson(rules));
  return r ? base::ok() : base::Status(r.error());
}

base::Status Client::Disconnect() {
  // Sent without a JSON body, so call makes it an empty POST; the answer's text is dropped on
  // success.
  auto r = call("POST", "/disconnect", std::nullopt);
  return r ? base::ok() : base::Status(r.error());
}

base::Result<StatusResponse> Client::Status() {
  auto r = call("GET", "/status", std::nullopt);
  if (!r) return r.error();
  // A 2xx answer whose body was cut off still arrives here as success, so the text to decode may
  // be incomplete.
  return decodeStatus(*r);
}

base::Status Client::Quit() {
  auto r = call("POST", "/quit", std::nullopt);
  return r ? base::ok() : base::Status(r.error());
}

}  // namespace ipc
