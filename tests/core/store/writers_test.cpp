// Writers of one store in several processes: they take the write lock in the order they asked for
// it, a holder that keeps it past the time-out gets the others "database is locked", many at once
// all get their turn with nothing lost, and a holder killed outright lets the next one in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/store/store.hpp"
#include "core/store_file.hpp"
#include "platform/sqlite/write_queue.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::core::store {
namespace writers_test {

using namespace std::chrono_literals;

// A forked process running `body` on the store, with a pipe each way: the child says when it
// is ready and waits for the parent's word. Killed when dropped while still running.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(up_[0]);
      ::close(down_[1]);
      int status = 3;
      try {
        status = body(*this);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
      }
      std::fflush(stderr);
      ::_exit(status);
    }
    ::close(up_[1]);
    ::close(down_[0]);
  }
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        reaped_(other.reaped_),
        up_{std::exchange(other.up_[0], -1), std::exchange(other.up_[1], -1)},
        down_{std::exchange(other.down_[0], -1), std::exchange(other.down_[1], -1)} {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    ::close(up_[0]);
    ::close(down_[1]);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // In the child.
  void ready() { [[maybe_unused]] auto n = ::write(up_[1], "r", 1); }
  void wait_for_word() {
    char c;
    [[maybe_unused]] auto n = ::read(down_[0], &c, 1);
  }

  // In the parent.
  bool wait_ready() {
    struct pollfd p {up_[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, 60'000) == 1 && ::read(up_[0], &c, 1) == 1;
  }
  void say() { [[maybe_unused]] auto n = ::write(down_[1], "g", 1); }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_hard() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int up_[2]{-1, -1};
  int down_[2]{-1, -1};
};

// How many requests wait for the queue file's lock, as the kernel lists them.
int waiting_for(const std::filesystem::path& queue_file) {
  struct stat st {};
  if (::stat(queue_file.c_str(), &st) != 0) return -1;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  int waiting = 0;
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++waiting;
  return waiting;
}

// Waits until `n` requests wait in the queue; false after a minute.
bool until_waiting(const std::filesystem::path& queue_file, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waiting_for(queue_file) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WritersTest : public ::testing::Test {
 protected:
  WritersTest() : path_(dir_ / "quillbarrow.db") { Store::open(path_); }

  // A child that adds the goal `title` in a write transaction, says it is ready and commits at
  // the parent's word.
  Child holder(const std::string& title) {
    return Child([this, title](Child& self) {
      Store store = Store::open(path_);
      auto tx = store.write_transaction();
      store.add_goal(title, "", {});
      self.ready();
      self.wait_for_word();
      tx.commit();
      return 0;
    });
  }
  // A child that adds the goal `title`.
  Child adder(const std::string& title) {
    return Child([this, title](Child&) {
      Store::open(path_).add_goal(title, "", {});
      return 0;
    });
  }

  std::vector<std::string> titles() {
    sqlite::Db file = qb::testing::open_store_file(path_);
    return sqlite::query_rows(file, "SELECT title FROM goals ORDER BY rowid", {}, sqlite::first_text);
  }

  qb::testing::TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(WritersTest, WritersTakeTheLockInTheOrderTheyAskedForIt) {
  const auto queue = sqlite::write_queue_file(path_);
  Child first = holder("held");
  ASSERT_TRUE(first.wait_ready());
  std::vector<Child> waiting;
  for (int i = 1; i <= 5; ++i) {
    waiting.push_back(adder("w" + std::to_string(i)));
    ASSERT_TRUE(until_waiting(queue, i));
  }
  first.say();
  EXPECT_EQ(first.wait(), 0);
  for (Child& c : waiting) EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(titles(), (std::vector<std::string>{"held", "w1", "w2", "w3", "w4", "w5"}));
}

TEST_F(WritersTest, AHolderPastTheLimitGetsTheOthersTheLockedError) {
  Child first = holder("held");
  ASSERT_TRUE(first.wait_ready());
  // A command, and a connection of this process, each waiting past the time-out.
  qb::testing::ProcessResult added = qb::testing::run_qb({"add", "too late"}, dir_.path());
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.err, "Error: database is locked\n");
  Store here = Store::open(path_);
  EXPECT_EQ(qb::testing::error_chain_of([&] { here.add_goal("too late", "", {}); }), "database is locked");
  EXPECT_EQ(qb::testing::error_chain_of([&] { here.write_transaction(); }), "database is locked");
  first.say();
  EXPECT_EQ(first.wait(), 0);
  // The line moves on once the holder is done.
  here.add_goal("in time", "", {});
  EXPECT_EQ(qb::testing::run_qb({"add", "in time too"}, dir_.path()).status, 0);
  EXPECT_EQ(titles(), (std::vector<std::string>{"held", "in time", "in time too"}));
}

TEST_F(WritersTest, ManyWritersAtOnceAllGetTheirTurnAndNothingIsLost) {
  // Forty processes, each adding goals on their own and in transactions that keep the lock for
  // a while: the line goes round within the time-out, so no write may fail.
  constexpr int kWriters = 40, kRounds = 5;
  std::vector<Child> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([this, w](Child&) {
      Store store = Store::open(path_);
      for (int r = 0; r < kRounds; ++r) {
        store.add_goal(fmt::format("alone {}.{}", w, r), "", {});
        auto tx = store.write_transaction();
        store.add_goal(fmt::format("together {}.{}", w, r), "", {});
        std::this_thread::sleep_for(15ms);
        tx.commit();
      }
      return 0;
    });
  for (Child& c : writers) EXPECT_EQ(c.wait(), 0);
  std::vector<std::string> stored = titles();
  EXPECT_EQ(stored.size(), size_t{2 * kWriters * kRounds});
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(std::unique(stored.begin(), stored.end()), stored.end());
}

TEST_F(WritersTest, AHolderKilledOutrightLetsTheNextWriterIn) {
  const auto queue = sqlite::write_queue_file(path_);
  Child first = holder("never committed");
  ASSERT_TRUE(first.wait_ready());
  Child next = adder("next");
  ASSERT_TRUE(until_waiting(queue, 1));
  first.kill_hard();
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(titles(), (std::vector<std::string>{"next"}));
}

TEST_F(WritersTest, TwoConnectionsOfOneProcessWaitForEachOther) {
  // As two processes do: `qb serve` answers calls side by side on connections of its own.
  const auto queue = sqlite::write_queue_file(path_);
  Store a = Store::open(path_);
  Store b = Store::open(path_);
  auto tx = a.write_transaction();
  a.add_goal("first", "", {});
  std::string failure;
  std::thread second([&] { failure = qb::testing::error_of([&] { b.add_goal("second", "", {}); }); });
  EXPECT_TRUE(until_waiting(queue, 1));
  tx.commit();
  second.join();
  EXPECT_EQ(failure, qb::testing::kNoError);
  EXPECT_EQ(titles(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace writers_test
}  // namespace qb::core::store
