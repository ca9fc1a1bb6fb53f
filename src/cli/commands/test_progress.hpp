// The line that shows a running web test on a terminal's standard error: the test's name, how
// many of its commands have run and for how long, redrawn in place (at least once a second, so
// the time moves during a long command) and erased when the test ends, so that the results
// printed afterwards are all that stays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/json/json.hpp"

namespace qb::cli::commands {

class TestProgress {
 public:
  // Draws on the terminal behind file descriptor `fd`.
  explicit TestProgress(int fd);
  // Erases the line and stops the clock.
  ~TestProgress();
  TestProgress(const TestProgress&) = delete;
  TestProgress& operator=(const TestProgress&) = delete;

  // A run event: "run_start" (with "name" and "steps"), "step" (with "status"), "run_end".
  void event(const Json& event);

 private:
  void draw_locked();
  void erase_locked();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool running_ = false;  // a test is between its run_start and run_end
  bool drawn_ = false;    // the line shows something
  std::string name_;
  size_t done_ = 0;
  size_t total_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::thread clock_;  // last: started once the rest is there
};

// The progress line for a run when standard error is a terminal, else nothing.
std::shared_ptr<TestProgress> progress_on_terminal();

}  // namespace qb::cli::commands
