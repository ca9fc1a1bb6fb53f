// How many threads of CPU work this process can run at once: the processors its CPU affinity
// mask allows (narrowed by taskset, cpusets and container limits), not the machine's count.
#pragma once

namespace qb::async {

// The processors the calling thread may run on (sched_getaffinity), at least 1; the machine's
// count when the mask cannot be read. Asked anew at each call (one system call).
unsigned usable_processors();

}  // namespace qb::async
