// A temporary file of the installation (its script, or the token handed to the installer):
// PREFIX, a random part and SUFFIX in the temporary folder, mode 0600, removed when the object
// goes, whatever the installation's outcome.
#pragma once

#include <string>

#include "base/result.h"

namespace elevate {

class ScriptFile {
 public:
  // Creates the file in `dir` (empty: $TMPDIR, else /tmp) and writes `text` into it.
  static base::Result<ScriptFile> Write(const std::string& dir, const std::string& text,
                                        const std::string& prefix = "qv-install-",
                                        const std::string& suffix = ".sh");
  ~ScriptFile();
  ScriptFile(ScriptFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ScriptFile& operator=(ScriptFile&&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit ScriptFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The text of a failed run: "install daemon: %v (%s)" with the run's error and its output
// trimmed of surrounding white space.
base::Error installError(const base::Error& runErr, const std::string& output);

}  // namespace elevate
