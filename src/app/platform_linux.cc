#include "app/platform.h"

namespace app {

const char* buildOS() { return "linux"; }

}  // namespace app
