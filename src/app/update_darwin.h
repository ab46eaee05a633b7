// The macOS update: the bundle three levels above the executable is replaced by the Quorvantis.app
// of the disk image "/download/mac", once codesign accepts the new bundle and finds it signed by
// the same team as the running one; the image is detached on every way out. Runs the tools
// hdiutil, ditto and codesign through the environment; pure logic otherwise, so it is built and
// tested on every platform.
#pragma once

#include "app/self_update.h"

namespace app {

base::Status updateBundle(backend::Client& cp, const UpdateEnv& env);

// The "TeamIdentifier=" value of `codesign -d --verbose=2` output; empty when there is none or it
// is "not set".
std::string teamIdentifier(const std::string& codesignOutput);

}  // namespace app
