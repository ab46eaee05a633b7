// The Linux update. The application lives in one folder (the executable's own), marked by the file
// "install-kind": "archive" for a folder unpacked from the release archive, which updates itself
// from the signed archive "/download/linux" (signature "/download/linux.sig"); "deb" for the
// package's folder, which the package manager updates. The archive is checked against the key
// built into the executable before anything on disk changes, unpacked next to the installed
// folder and swapped in as on macOS; the new executable starts once this process has exited.
#pragma once

#include "app/self_update.h"

namespace app {

// The marker file, the file with the folder's version (inside the signed archive: the update
// refuses an archive whose version is not newer than the running one) and the folder every
// archive member sits in.
inline constexpr const char* kInstallKindFile = "install-kind";
inline constexpr const char* kVersionFile = "VERSION";
inline constexpr const char* kArchiveFolder = "Quorvantis";

base::Status updateFolder(backend::Client& cp, const UpdateEnv& env);

}  // namespace app
