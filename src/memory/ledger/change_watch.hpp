// Whether the ledger changed since an earlier moment, for memos of work whose inputs live in the
// ledger: a connection of its own, kept open and never writing, whose data version moves whenever
// any other connection, of this process or another, commits a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <utility>

#include "memory/ledger/ledger.hpp"

namespace qb::memory::ledger {

class ChangeWatch {
 public:
  explicit ChangeWatch(std::filesystem::path ledger_file);

  // A version of the ledger's content: equal to an earlier one this watch gave only when no
  // change was committed in between. Read it before the work a memo keeps, so that a change made
  // during the work counts as one next time. Nothing when the ledger cannot be read (then nothing
  // may be taken as unchanged). Thread-safe.
  std::optional<int64_t> version();

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::optional<Ledger> ledger_;
  std::optional<std::pair<dev_t, ino_t>> identity_;  // of the file ledger_ has open
  int64_t opened_ = 0;  // connections opened so far: versions of one never equal another's
};

}  // namespace qb::memory::ledger
