// Builds without an updater of their own say so instead of pretending to update.
#include "app/self_update.h"

namespace app {

base::Status selfUpdate(backend::Client&) {
  return base::Error("обновление в этой сборке недоступно");
}

}  // namespace app
