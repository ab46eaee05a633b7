// The macOS update: the bundle three levels above the executable is replaced by the Quorvantis.app
// of the disk image "/download/mac". Both the image (before it is attached) and the new bundle
// must pass codesign's strict check against the publisher requirement: signed with a Developer ID
// certificate of the team fixed when this executable was built; the bundle's version
// (CFBundleShortVersionString, sealed by that signature) must be newer than the running one. The
// image is detached on every
// way out once attached. Runs the tools hdiutil, ditto and codesign through the environment; pure
// logic otherwise, so it is built and tested on every platform.
#pragma once

#include "app/self_update.h"

namespace app {

base::Status updateBundle(backend::Client& cp, const UpdateEnv& env);

}  // namespace app
