#include "elevate/elevate_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/run.h"
#include "elevate/elevate.h"
#include "elevate/install_helper_text.h"
#include "elevate/script_file.h"

namespace elevate {
namespace {

// A file that root owns and only root may change.
bool rootOwnedFile(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink fails the regular-file test even if its target would
  // pass. Mode 0755 has no bit in 022 and passes; 0775 leaves 020 and is refused.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 022) == 0;
}

bool sameText(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be read counts as different, so installerCommand turns to the carried text.
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str() == text;
}

}  // namespace

std::vector<std::string> installerCommand(const LinuxPaths& p, const std::string& exe) {
  if (exe == p.packagedExe() && rootOwnedFile(p.packagedEntry())) {
    return {p.packagedEntry(), exe};
  }
  if (rootOwnedFile(p.localEntry()) && sameText(p.localEntry(), kInstallHelperText)) {
    return {p.localEntry(), exe};
  }
  // bash -c TEXT NAME ARGS: NAME becomes $0, the place the text installs itself to.
  return {"/bin/bash", "-c", kInstallHelperText, p.localEntry(), exe};
}

base::Status installDaemonLinux(const LinuxPaths& p, const std::string& exe,
                                const std::string& addr, const std::string& token) {
  if (auto st = checkInstallValues(exe, addr, token); !st) return st;
  std::vector<std::string> argv = installerCommand(p, exe);
  argv.push_back(addr);
  argv.push_back("-");  // the token comes on standard input
  bool root = p.isRoot ? p.isRoot() : ::geteuid() == 0;
  base::RunOptions opts;
  opts.limit = kInstallLimit;
  opts.log = [](std::string_view) {};  // the GUI keeps no log
  opts.input = token + "\n";
  base::RunOutput out;
  if (root) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    out = base::run(program, argv, opts);
  } else {
    out = base::run("pkexec", argv, opts);
  }
  if (out.err) return installError(*out.err, out.output);
  return base::ok();
}

}  // namespace elevate
