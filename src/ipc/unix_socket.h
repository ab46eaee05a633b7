// The helper's control socket: a Unix socket in a folder that only root can create in, so no
// other user can take its place, and the credentials of whoever is at its other end.
//
// Addresses: "unix:" followed by an absolute path is the socket (what the installed helper and
// the GUI use); anything else is a loopback TCP address, for development and tests only.
//
// Linux: /run/quorvantis/helper.sock, SO_PEERCRED. macOS: /var/run/quorvantis/helper.sock,
// LOCAL_PEERCRED. QUORVANTIS_RUN_DIR names another absolute folder for the socket (tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ipc {

inline constexpr std::string_view kUnixPrefix = "unix:";
inline constexpr const char* kSocketName = "helper.sock";

// The path of a "unix:PATH" address, or none for any other address.
std::optional<std::string> unixSocketPath(std::string_view addr);

// The folder a socket path is in.
std::string socketFolderOf(const std::string& path);

// The platform's folder for the socket (or QUORVANTIS_RUN_DIR when it is an absolute path).
std::string runDir();
// "unix:" + runDir() + "/helper.sock".
std::string defaultHelperAddress();

// The effective user of this process.
uint32_t effectiveUid();

// The detail of an error for a helper socket (or port) held by a process of another user than
// the one the client requires (find it with err.As<ForeignListener>()). Nothing was sent.
struct ForeignListener {
  uint32_t uid;
};

// Who is at the other end of a connected Unix socket: the user the kernel recorded for it and,
// where the system gives it, that process's id.
struct PeerCred {
  uint32_t uid = 0;
  int64_t pid = 0;  // 0: not known
};
base::Result<PeerCred> peerCred(int fd);

// The effective user of a running process now (it may have changed its user after it started
// listening), or none when the system does not tell (the process is gone or hidden).
std::optional<uint32_t> processUid(int64_t pid);

// The folder of the socket holds only what root put there: a real folder (no link) owned by
// root that nobody else may write to. `owner` is the uid required (root, or the test's own).
base::Status checkSocketFolder(const std::string& dir, uint32_t owner);

// Makes the folder (mode 0755) when it is missing, then checks it as above. Its parent must
// exist.
base::Status prepareSocketFolder(const std::string& dir, uint32_t owner);

// Listens on the socket at `path`: a socket file left by a helper that is gone is replaced, and
// so is one whose listener is not this process's user (any more); one that a listener of this
// user answers on is not ("address already in use"). The socket is 0666: anyone
// may connect, the token decides. The listening descriptor, close-on-exec.
base::Result<int> listenUnix(const std::string& path);

// Connects to the socket at `path` within `limitMs`, after checking its folder for `owner`, and
// checks that the listener is `owner`'s (and still is: a process that dropped to another user
// after it started listening is refused, with a ForeignListener detail). The connected
// descriptor; nothing has been sent on it.
base::Result<int> dialUnix(const std::string& path, uint32_t owner, int limitMs);

// The check dialUnix makes on a connected descriptor: its listener is `owner` and still is.
base::Status checkListener(int fd, const std::string& path, uint32_t owner);

}  // namespace ipc
