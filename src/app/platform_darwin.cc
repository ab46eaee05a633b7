#include "app/platform.h"

namespace app {

const char* buildOS() { return "darwin"; }

}  // namespace app
