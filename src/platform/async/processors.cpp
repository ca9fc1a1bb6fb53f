#include "platform/async/processors.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace qb::async {

unsigned usable_processors() {
  // The mask's size is not known in advance: a machine may have more than CPU_SETSIZE.
  for (int count = CPU_SETSIZE; count <= (1 << 20); count *= 4) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(count);
    const bool read = ::sched_getaffinity(0, size, set) == 0;
    const int allowed = read ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (read) return allowed > 0 ? static_cast<unsigned>(allowed) : 1;
    if (error != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace qb::async
