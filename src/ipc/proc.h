// Whether another process still exists, for the helper's watch on the GUI that started it.
#pragma once

#include <cstdint>

namespace ipc {

// A process id of 0 or less counts as alive (nothing to watch). Otherwise the null signal is
// sent: delivered, or refused for lack of permission (the process exists but is someone else's),
// means alive; anything else means gone.
bool processAlive(int64_t pid);

}  // namespace ipc
