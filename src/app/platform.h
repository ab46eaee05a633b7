// Facts about the platform this binary was built for.
#pragma once

namespace app {

// "darwin" or "linux", as the helper's start line reports it.
const char* buildOS();

}  // namespace app
