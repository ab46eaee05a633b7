// The system domain's public protocol numbers (the cross compiler's macOS headers leave this header
// out). Constants only.
#pragma once

#include <sys/socket.h>

// Protocols of the PF_SYSTEM domain.
#define SYSPROTO_EVENT 1
#define SYSPROTO_CONTROL 2

// ss_sysaddr of a sockaddr_ctl.
#define AF_SYS_CONTROL 2
