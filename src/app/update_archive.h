// Unpacking a Linux update archive: a gzip-compressed tar file whose members all sit in one
// top-level folder. Only that folder's contents are written, into a new destination folder, and
// only regular files, folders and symbolic links. A member with an absolute path, a ".." component
// or a path outside the top-level folder, a link that points outside it, a hard link, a device or
// a member that would be written through a link refuses the whole archive; the caller removes
// what was written so far. File modes become 0755 (any execute bit) or 0644, folders 0755.
//
// What one archive may write is bounded: the sizes of its files add up to at most `bytes` and it
// has at most `members` members, checked from each member's header before the member is written,
// so a refused archive has written no more than the cap. With a version check, the archive's first
// member after the top-level folder must be the file VERSION: its first word goes to the check
// before anything is written (the destination folder is made only after it passes), and a first
// member that is anything else goes to the check as an empty version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace app {

struct UnpackLimits {
  uint64_t bytes = uint64_t{256} << 20;  // the install folder is a few MB
  size_t members = 4096;
};

// Gets the archive's version; an error refuses the archive and is returned unchanged.
using VersionCheck = std::function<base::Status(const std::string& version)>;

base::Status unpackUpdateArchive(const std::string& archive, const std::string& topFolder,
                                 const std::string& dest, const UnpackLimits& limits = {},
                                 VersionCheck checkVersion = {});

}  // namespace app
