#include "platform/sqlite/write_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/error.hpp"

namespace qb::sqlite {

namespace {

// The file holds the number of turns taken (bytes 0-7), the next ticket (8-15) and, from byte 64
// on, in slot t % kSlots, the number of ticket t once it took its turn. The locks are of open file
// descriptions, so two connections of one process wait for each other as two processes do: byte 8
// while a ticket is drawn, and byte kSlotLocks + t % kSlots while ticket t waits or has its turn.
// Each waiter waits for the slot of the ticket before its own, so the kernel wakes one waiter at
// each turn's end, in ticket order (waiters of one lock it wakes all at once, and one of them,
// any, wins).
constexpr off_t kTurnsAt = 0;
constexpr off_t kNextAt = 8;
constexpr off_t kTakenAt = 64;
constexpr uint64_t kSlots = 4096;
constexpr off_t kSlotLocks = off_t{1} << 20;

off_t slot_lock(uint64_t ticket) { return kSlotLocks + static_cast<off_t>(ticket % kSlots); }
off_t taken_at(uint64_t ticket) { return kTakenAt + static_cast<off_t>(ticket % kSlots) * 8; }

bool lock_byte(int fd, off_t at, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (!wait) return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLKW, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void unlock_byte(int fd, off_t at) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

uint64_t read_number(int fd, off_t at) {
  uint64_t n = 0;
  return ::pread(fd, &n, sizeof n, at) == static_cast<ssize_t>(sizeof n) ? n : 0;
}

void write_number(int fd, off_t at, uint64_t n) { [[maybe_unused]] ssize_t w = ::pwrite(fd, &n, sizeof n, at); }

// Draws the next ticket and locks its slot, both under the drawing lock, so that every ticket
// drawn and not yet done has its slot locked. Nothing when the slot is still locked by a ticket
// kSlots earlier (that many waiting at once) or the file refuses the lock.
std::optional<uint64_t> draw_ticket(int fd) {
  if (!lock_byte(fd, kNextAt, true)) return std::nullopt;
  const uint64_t ticket = read_number(fd, kNextAt);
  std::optional<uint64_t> drawn;
  if (lock_byte(fd, slot_lock(ticket), false)) {
    write_number(fd, kNextAt, ticket + 1);
    drawn = ticket;
  }
  unlock_byte(fd, kNextAt);
  return drawn;
}

// Walks back from ticket `from` (exclusive) while the earlier tickets are done: a free slot whose
// ticket had its turn ends the walk (every ticket before it was done before it), a free slot whose
// ticket never had it (given up, or died waiting) sends it one ticket further back. Returns the
// ticket whose slot is still locked, or nothing when the turn is ours. With `wait`, waits for
// each locked slot instead, and returns nothing once the turn is ours.
std::optional<uint64_t> earlier_holder(int fd, uint64_t ticket, uint64_t from, bool wait) {
  for (uint64_t p = from; p > 0 && ticket - (p - 1) < kSlots;) {
    --p;
    if (!lock_byte(fd, slot_lock(p), wait)) {
      if (!wait) return p;
      break;  // the file refuses locks: as if free
    }
    unlock_byte(fd, slot_lock(p));
    if (read_number(fd, taken_at(p)) == p) break;
  }
  return std::nullopt;
}

// A waiting request of the kernel cannot be given a time limit, so a thread of its own waits and
// is cancelled when the limit passes (a blocking fcntl is a cancellation point, and the
// cancellation takes nothing with it when the lock was granted meanwhile).
struct Waiter {
  int fd;
  uint64_t ticket;
  uint64_t from;
  int done;  // an eventfd, written once the turn is ours
  std::atomic<bool> granted{false};
};

void* wait_for_turn(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the program's signals go to its other threads
  earlier_holder(w->fd, w->ticket, w->from, true);
  int ignored;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
  w->granted.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(w->done, &one, sizeof one);
  return nullptr;
}

// How often a waiter looks whether the line has moved.
constexpr std::chrono::milliseconds kLookEvery{100};

// Waits for the tickets before `ticket`, from the locked slot of `from`; false once `limit`
// passed with no turn taken by anyone.
bool wait_in_line(int fd, uint64_t ticket, uint64_t from, std::chrono::milliseconds limit) {
  Waiter w{fd, ticket, from + 1, ::eventfd(0, EFD_CLOEXEC)};
  if (w.done < 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_turn, &w) != 0) {
    ::close(w.done);
    return false;
  }
  uint64_t seen = read_number(fd, kTurnsAt);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (uint64_t turns = read_number(fd, kTurnsAt); turns != seen) {
      seen = turns;
      deadline = now + limit;
    }
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    struct pollfd p {w.done, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kLookEvery).count()) + 1);
    if (rc > 0 || (rc < 0 && errno != EINTR)) break;
  }
  if (!w.granted.load()) pthread_cancel(thread);
  pthread_join(thread, nullptr);
  ::close(w.done);
  return w.granted.load();
}

}  // namespace

std::filesystem::path write_queue_file(const std::filesystem::path& db) { return db.string() + "-writers"; }

WriteQueue::WriteQueue(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) fail("opening {}: {}", path.string(), std::strerror(errno));
}

WriteQueue::~WriteQueue() {
  if (fd_ >= 0) ::close(fd_);  // closing the description frees a lock still held
}

bool WriteQueue::take_turn(std::chrono::milliseconds limit) {
  if (holding_) return true;
  const std::optional<uint64_t> ticket = draw_ticket(fd_);
  if (!ticket) return true;  // no place in line: the write waits as SQLite waits
  const std::optional<uint64_t> holder = earlier_holder(fd_, *ticket, *ticket, false);
  if (holder && (limit.count() <= 0 || !wait_in_line(fd_, *ticket, *holder, limit))) {
    unlock_byte(fd_, slot_lock(*ticket));  // the ones after this ticket go past it
    return false;
  }
  write_number(fd_, taken_at(*ticket), *ticket);
  write_number(fd_, kTurnsAt, read_number(fd_, kTurnsAt) + 1);
  ticket_ = *ticket;
  holding_ = true;
  return true;
}

void WriteQueue::end_turn() {
  if (!holding_) return;
  unlock_byte(fd_, slot_lock(ticket_));
  holding_ = false;
}

}  // namespace qb::sqlite
