#include "memory/learn_hook.hpp"

namespace qb::memory {

// The learning log is not part of this build yet, so there is no learned event to write; the
// event store replaces this definition with its own.
void learn_episode(Ledger&, const Episode&) {}

}  // namespace qb::memory
