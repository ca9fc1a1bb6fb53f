#include "platform/proc/exit_soon.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace qb {

namespace {

std::atomic<bool> g_exits_after_command{false};

// Never destroyed, so nothing in it is freed at exit either; what it holds stays reachable, so
// leak checkers do not count it.
struct Kept {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> values;
};
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

void will_exit_after_command() { g_exits_after_command.store(true, std::memory_order_relaxed); }

bool exits_after_command() { return g_exits_after_command.load(std::memory_order_relaxed); }

void detail::keep_until_exit(std::shared_ptr<void> value) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.values.push_back(std::move(value));
}

}  // namespace qb
