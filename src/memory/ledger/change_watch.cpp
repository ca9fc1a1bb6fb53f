#include "memory/ledger/change_watch.hpp"

#include <sys/stat.h>

#include <exception>

#include "platform/sqlite/vfs.hpp"

namespace qb::memory::ledger {

namespace {

// The file now at `path`, as device and inode; nothing when there is none.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

}  // namespace

ChangeWatch::ChangeWatch(std::filesystem::path ledger_file) : file_(std::move(ledger_file)) {}

std::optional<int64_t> ChangeWatch::version() {
  std::lock_guard lock(mutex_);
  try {
    // A ledger removed or replaced under the open connection is another ledger: the connection
    // would keep reading the old file, whose version never moves again.
    if (ledger_ && file_identity(file_) != identity_) ledger_.reset();
    if (!ledger_) {
      ledger_.emplace(open_ledger(file_));
      // The file the connection holds, from its own descriptor; the path's file when that
      // descriptor was not seen opening.
      const std::optional<sqlite::FileIdentity> held = sqlite::database_file_identity(ledger_->db());
      identity_ = held ? std::optional(std::pair(held->dev, held->ino)) : file_identity(file_);
      ++opened_;
    }
    // SQLite's data version counts, per connection, the commits of other connections it has seen.
    const int64_t seen = sqlite::query_one(ledger_->db(), "PRAGMA data_version", {}, sqlite::first_int64);
    return (opened_ << 40) + seen;
  } catch (const std::exception&) {
    ledger_.reset();  // opened afresh next time, under a new number
    return std::nullopt;
  }
}

}  // namespace qb::memory::ledger
