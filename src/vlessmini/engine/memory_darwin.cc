// macOS: the default malloc zones report live and obtained bytes; the resident size and the
// thread count come from the task. malloc_zone_pressure_relief hands free pages back.
#include <mach/mach.h>
#include <malloc/malloc.h>

#include <atomic>

#include "vlessmini/engine/memory.h"

namespace vlessmini {
namespace {

std::atomic<uint32_t> g_reclaims{0};

void reclaim() {
  malloc_zone_pressure_relief(nullptr, 0);
  g_reclaims.fetch_add(1);
}

}  // namespace

MemoryFigures readMemoryFigures() {
  MemoryFigures f;
  malloc_statistics_t st{};
  malloc_zone_statistics(nullptr, &st);
  f.alloc_bytes = st.size_in_use;
  mach_task_basic_info_data_t info{};
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info),
                &count) == KERN_SUCCESS) {
    f.sys_bytes = info.resident_size;
  } else {
    f.sys_bytes = st.size_allocated;
  }
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t n = 0;
  if (task_threads(mach_task_self(), &threads, &n) == KERN_SUCCESS) {
    f.threads = n;
    for (mach_msg_type_number_t i = 0; i < n; ++i) mach_port_deallocate(mach_task_self(), threads[i]);
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                  n * sizeof(thread_act_t));
  }
  if (f.threads < 1) f.threads = 1;
  f.num_gc = g_reclaims.load();
  return f;
}

void applyMemoryBudget() { reclaim(); }

bool reclaimMemoryIfOverBudget() {
  malloc_statistics_t st{};
  malloc_zone_statistics(nullptr, &st);
  const uint64_t live = st.size_in_use;
  const uint64_t held = st.size_allocated;
  if (held <= live + live * kMemoryGrowthPercent / 100 && held <= kMemorySoftCeiling) return false;
  reclaim();
  return true;
}

bool reclaimFreeMemory() {
  malloc_statistics_t st{};
  malloc_zone_statistics(nullptr, &st);
  if (st.size_allocated < st.size_in_use + kMemoryWorthReclaiming) return false;
  reclaim();
  return true;
}

}  // namespace vlessmini
