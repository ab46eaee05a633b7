// Self-update: replaces the installed application with the newest version the service publishes
// and arms a relaunch that starts it once this process has exited. Runs on the caller's thread
// and blocks it for the whole download and copy. On success the caller must end the process soon.
//
// What the update needs of the system (the running executable's path, the temporary folder, the
// tools it runs, the detached start of the relaunch script, the key that signs Linux archives)
// comes in through UpdateEnv; defaultUpdateEnv() is the real thing, tests point it at fake trees
// and fake tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/update_archive.h"
#include "app/update_signature.h"
#include "app/version.h"
#include "backend/client.h"
#include "base/result.h"
#include "base/run.h"

namespace app {

struct UpdateEnv {
  // The running executable's absolute path, or the system's error.
  std::function<base::Result<std::string>()> executablePath;
  // The folder in which the "qv-update-*" working folder is made.
  std::string tempRoot;
  // Runs a system tool by name with an argument list and a time limit; output of both streams.
  std::function<base::RunOutput(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit)>
      runTool;
  // Starts argv[0] (an absolute path) with argv as the leader of a new session, not waited for.
  std::function<base::Status(const std::vector<std::string>& argv)> startDetached;
  // This process's id, which the relaunch script waits on.
  int64_t pid = 0;
  // The tools named in the relaunch script.
  std::string shell = "/bin/sh";
  std::string killTool = "/bin/kill";
  std::string sleepTool = "/bin/sleep";
  std::string openTool = "/usr/bin/open";
  // The key Linux update archives must be signed with.
  UpdateKey publicKey{};
  // The publisher's Team ID that a macOS image and bundle must be signed by.
  std::string teamID;
  // The running application's version: a Linux archive must carry a newer one.
  std::string currentVersion = kAppVersion;
  // What one Linux archive may unpack to.
  UnpackLimits unpackLimits;
  // The most the whole download may take.
  std::chrono::milliseconds downloadLimit = std::chrono::seconds(300);
};

// The running process's own environment, with the key built into this executable.
UpdateEnv defaultUpdateEnv();

// The platform's update with the default environment.
base::Status selfUpdate(backend::Client& cp);
base::Status selfUpdate(backend::Client& cp, const UpdateEnv& env);

}  // namespace app
