/*
 * Keeps one status line on a terminal up to date while a test runs. Events change the counters and
 * redraw at once, and a clock thread redraws between events so the elapsed seconds keep moving.
 * Both work under one mutex, which the `_locked` methods expect to be held already.
 */
#include "cli/commands/test_progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/printable.hpp"
#include "platform/text/text.hpp"

namespace qb::cli::commands {

namespace {

constexpr std::chrono::seconds kRedraw{1};

void write_progress(int fd, std::string_view text) {
  try {
    // Also reached from the destructor and the clock thread, where an escaping exception would end
    // the process.
    write_all(fd, text, "");
  } catch (const Error&) {
    // A terminal that went away takes no progress.
  }
}

// The terminal's width, so the line never wraps (a wrapped line cannot be redrawn in place).
size_t columns(int fd) {
  const size_t width = terminal_columns(fd).value_or(80);
  // A width of 0 or 1 becomes 80 as well, so the caller can take one off and still have at least
  // 1.
  return width > 1 ? width : 80;
}

}  // namespace

TestProgress::TestProgress(int fd) : fd_(fd) {
  clock_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait_for(lock, kRedraw);
      if (running_ && !stopping_) draw_locked();
    }
  });
}

TestProgress::~TestProgress() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    erase_locked();
  }
  changed_.notify_all();
  // Joined after the lock is released, since the clock thread must take the mutex again to leave
  // its wait.
  clock_.join();
}

void TestProgress::event(const Json& event) {
  std::lock_guard lock(mutex_);
  const std::string type = event.value("type", "");
  if (type == "run_start") {
    name_ = event.value("name", "");
    total_ = event.contains("steps") && event["steps"].is_array() ? event["steps"].size() : 0;
    done_ = 0;
    started_ = std::chrono::steady_clock::now();
    running_ = true;
    draw_locked();
  } else if (type == "step" && running_) {
    // Steps that start and then finish count once: "running" followed by another status adds 1. A
    // missing status counts as finished.
    if (event.value("status", "") != "running") ++done_;
    draw_locked();
  } else if (type == "run_end") {
    running_ = false;
    erase_locked();
  }
}

void TestProgress::draw_locked() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  std::string line =
      fmt::format("Testing {}: {} of {} commands run, {} s", printable(name_), done_, total_, seconds.count());
  // At width 80 at most 79 characters are written, keeping the last column free. The closing
  // escape clears what a longer earlier line left behind.
  write_progress(fd_, "\r" + first_chars(line, columns(fd_) - 1) + "\x1b[K");
  drawn_ = true;
}

void TestProgress::erase_locked() {
  if (!drawn_) return;
  write_progress(fd_, "\r\x1b[K");
  drawn_ = false;
}

std::shared_ptr<TestProgress> progress_on_terminal() {
  // Null when standard error is not a terminal, so callers must check the pointer before sending
  // events.
  if (!::isatty(STDERR_FILENO)) return nullptr;
  return std::make_shared<TestProgress>(STDERR_FILENO);
}

}  // namespace qb::cli::commands
