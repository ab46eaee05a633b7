// The utun kernel control's public constants (the cross compiler's macOS headers leave this header
// out). Constants only: the sockets API and the control structures come from the system headers.
#pragma once

#define UTUN_CONTROL_NAME "com.apple.net.utun_control"

// Socket options of a connected utun control socket (level SYSPROTO_CONTROL).
#define UTUN_OPT_FLAGS 1
#define UTUN_OPT_IFNAME 2
