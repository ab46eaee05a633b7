// Feeds arbitrary tar streams (gzip-wrapped on the way in) through the update archive unpacker and
// checks that nothing lands beside the destination folder.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/update_archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path work = [] {
    std::string t = (fs::temp_directory_path() / "qv-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work, ec);
    });
    return fs::path(t);
  }();
  fs::path archive = work / "a.tar.gz", dest = work / "out";
  gzFile gz = gzopen(archive.c_str(), "wb1");
  if (gz == nullptr) std::abort();
  if (size > 0) gzwrite(gz, data, static_cast<unsigned>(size));
  gzclose(gz);

  // Half the inputs go through the version check too, with small caps, as the updater uses it;
  // a refused version must leave no destination behind.
  bool checked = size > 0 && (data[0] & 1) != 0;
  bool refused = false;
  if (checked) {
    app::UnpackLimits caps{.bytes = 1 << 20, .members = 64};
    auto st = app::unpackUpdateArchive(archive.string(), "Quorvantis", dest.string(), caps,
                                       [&refused](const std::string& v) -> base::Status {
                                         if (v == "2") return base::ok();
                                         refused = true;
                                         return base::Error("old");
                                       });
    (void)st;
    if (refused && fs::exists(dest)) __builtin_trap();
  } else {
    (void)app::unpackUpdateArchive(archive.string(), "Quorvantis", dest.string());
  }
  for (const auto& e : fs::directory_iterator(work)) {
    auto name = e.path().filename();
    if (name != "a.tar.gz" && name != "out") __builtin_trap();
  }
  fs::remove_all(dest);
  return 0;
}
