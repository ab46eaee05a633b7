// The wish to stay connected: the connect record of a session asked for with "stay_connected",
// kept by the helper in its state folder so that a helper that starts again (after a crash, a
// restart by the service manager, an update, a reboot) brings the same session up.
//
// One file, "stay.json", root-only (0600) and replaced atomically. It holds the server's
// credentials, so it is read back only when it is a regular file of this user's that nobody else
// can read or write, and only when it decodes and passes the connect record's checks; anything
// else is refused with an error naming the reason, and nothing of it is applied. Nothing here
// logs the record's contents.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "session/params.h"

namespace ipc {

class SavedSession {
 public:
  // `dir` is the helper's state folder; it is made root-only (0700) when it does not exist.
  explicit SavedSession(std::string dir);

  base::Status Save(const session::Params& p);
  // The record kept, none when there is none, an error when the file is there but refused.
  base::Result<std::optional<session::Params>> Load() const;
  // Clears the wish; a missing file is not an error.
  base::Status Remove();

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace ipc
