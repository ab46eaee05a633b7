// Files and folders for tests: a whole file read or written at once, and a temporary folder
// that goes with its owner.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// Replaces the file with `data`, making its folder first. Throws std::runtime_error when the
// file cannot be written, so a test whose set-up failed ends there with the reason.
void writeFile(const std::filesystem::path& p, const std::string& data);

// A new folder under the system's temporary folder, named `prefix` and six random characters;
// removed with everything in it (read-only parts included) when the object goes. Throws
// std::runtime_error when the folder cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qv-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
