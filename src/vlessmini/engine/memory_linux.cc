// glibc's allocator: mallinfo2 for the live and obtained bytes, mallopt for fewer arenas and an
// early return of freed memory, malloc_trim for the reclamation itself. The resident size comes
// from /proc/self/statm and the thread count from /proc/self/stat.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "vlessmini/engine/memory.h"

// Under AddressSanitizer its own allocator serves malloc, and glibc's figures stay at zero.
#if defined(__SANITIZE_ADDRESS__)
#define QV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef QV_SANITIZER_ALLOCATOR
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vlessmini {
namespace {

std::atomic<uint32_t> g_reclaims{0};

uint64_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

int64_t threadCount() {
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return 1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields are counted after its last ")".
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 1;
  long threads = 1;
  // Field 3 is the state; num_threads is field 20, the 18th after the name.
  int field = 2;
  for (const char* q = p + 1; *q != 0; ++q) {
    if (*q == ' ') {
      ++field;
      if (field == 20) {
        threads = std::strtol(q + 1, nullptr, 10);
        break;
      }
    }
  }
  return threads < 1 ? 1 : threads;
}

void reclaim() {
  malloc_trim(0);
  g_reclaims.fetch_add(1);
}

}  // namespace

MemoryFigures readMemoryFigures() {
  const struct mallinfo2 mi = mallinfo2();
  MemoryFigures f;
  f.threads = threadCount();
  f.alloc_bytes = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#ifdef QV_SANITIZER_ALLOCATOR
  f.alloc_bytes = __sanitizer_get_current_allocated_bytes();
#endif
  f.sys_bytes = residentBytes();
  f.num_gc = g_reclaims.load();
  return f;
}

void applyMemoryBudget() {
  // Each thread arena keeps its own free memory; the engine's few threads share two.
  mallopt(M_ARENA_MAX, 2);
  // Freed memory at the top of the heap goes back to the system beyond 1 MiB: a lower mark
  // hands back and faults in again the pages of the 64 KiB segments a bulk flow allocates and
  // frees all the time. What stays goes once the last flow ends (reclaimFreeMemory). Large
  // buffers are mapped separately so that freeing them returns them at once.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  reclaim();
}

bool reclaimMemoryIfOverBudget() {
  const struct mallinfo2 mi = mallinfo2();
  const uint64_t live = static_cast<uint64_t>(mi.uordblks);
  const uint64_t heap = static_cast<uint64_t>(mi.arena);  // obtained by brk and arena heaps
  const bool grown = heap > live + live * kMemoryGrowthPercent / 100;
  const bool ceiling = heap + static_cast<uint64_t>(mi.hblkhd) > kMemorySoftCeiling;
  if (!grown && !ceiling) return false;
  return reclaimFreeMemory();
}

bool reclaimFreeMemory() {
  // Only worth a pass when there is something to give back.
  const struct mallinfo2 mi = mallinfo2();
  if (mi.fordblks < kMemoryWorthReclaiming) return false;
  reclaim();
  return true;
}

}  // namespace vlessmini
