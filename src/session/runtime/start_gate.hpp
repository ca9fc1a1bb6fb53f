// A one-way signal from a program's start to the threads made for it before the hand-over:
// they wait until the start says whether the program was handed to its session (go) or not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qb::session::runtime {

class StartGate {
 public:
  // Opens the gate once; `go` says whether the threads are to run.
  void open(bool go) {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      go_ = go;
    }
    cv_.notify_all();
  }
  // Waits until opened; returns its `go`.
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
    return go_;
  }
  // Waits up to `limit`; true when opened.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool go_ = false;
};

}  // namespace qb::session::runtime
