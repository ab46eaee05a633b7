// Unpacking a Linux update archive: a gzip-compressed tar file whose members all sit in one
// top-level folder. Only that folder's contents are written, into a new destination folder, and
// only regular files, folders and symbolic links. A member with an absolute path, a ".." component
// or a path outside the top-level folder, a link that points outside it, a hard link, a device or
// a member that would be written through a link refuses the whole archive; the caller removes
// what was written so far. File modes become 0755 (any execute bit) or 0644, folders 0755.
#pragma once

#include <string>

#include "base/result.h"

namespace app {

base::Status unpackUpdateArchive(const std::string& archive, const std::string& topFolder,
                                 const std::string& dest);

}  // namespace app
