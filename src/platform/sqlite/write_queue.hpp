// Writers of one database taking its write lock in the order they asked for it, across
// connections and processes. SQLite's own wait for a busy file is a loop of sleeps and tries in
// which any newcomer can take the lock first: with a few hundred writers some of them lose
// every try until their time-out passes. Here each connection first waits its turn in a small
// file beside the database: it draws a ticket there and waits for the lock of the ticket before
// its own, which the kernel frees when that ticket's turn ends or its holder dies, however it
// ends. The file counts the turns taken, so that a waiter's time limit runs from the last turn
// taken: a long line that moves is waited out, a holder that keeps its turn past the limit is
// given up on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace qb::sqlite {

// The queue file of the database file `db`: beside it, named after it.
std::filesystem::path write_queue_file(const std::filesystem::path& db);

class WriteQueue {
 public:
  // Opens the queue file `path`, creating it (mode 0600) when missing; fails with the system's
  // error.
  explicit WriteQueue(const std::filesystem::path& path);
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Waits for this connection's turn as long as the line moves; false once `limit` passed without
  // a turn taken by anyone (zero: only a free turn is taken). Holding it already, returns true.
  bool take_turn(std::chrono::milliseconds limit);
  // Lets the next writer in line go on; nothing when no turn is held.
  void end_turn();
  bool holding() const { return holding_; }

 private:
  int fd_ = -1;
  uint64_t ticket_ = 0;  // while holding
  bool holding_ = false;
};

}  // namespace qb::sqlite
