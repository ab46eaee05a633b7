// Compiler and platform glue for lwIP: standard integer types, a random source for lwIP's own
// choices (ephemeral ports, IP ids) and assertions that abort instead of printing and continuing.
#ifndef QV_NETSTACK_ARCH_CC_H
#define QV_NETSTACK_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t netstack_rand(void);
void netstack_assert_failed(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() netstack_rand()
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) netstack_assert_failed((x), __FILE__, __LINE__)
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0

#endif  // QV_NETSTACK_ARCH_CC_H
