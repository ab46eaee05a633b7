// Replacing a file so that a reader (or a crash) sees either the old bytes or the new ones, never
// a torn mix: the bytes go to a temporary file beside the real target, are flushed to disk, and
// the temporary file is renamed over the target. A symlink is followed, so it stays a symlink
// pointing at the replaced file. A target that is itself a mount point (a file bind-mounted over
// another, as `ip netns exec` does with a namespace's resolv.conf) cannot be renamed onto; only
// then are the bytes written in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Replaces `path` with `bytes`. A new file gets `mode`; an existing one keeps its own mode unless
// `keepMode` is false.
Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode = 0644,
                   bool keepMode = true);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// Whether `path` (symlinks resolved) is the mount point of a mount of its own.
bool isMountPoint(const std::string& path);

}  // namespace base
