#include "platform/async/thread_group.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "platform/error.hpp"

namespace qb::async {

ThreadGroup::ThreadGroup(Maker make) : make_(std::move(make)) {
  if (!make_) make_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

ThreadGroup::~ThreadGroup() {
  join_all();
  std::thread calling;
  {
    std::lock_guard lock(state_->mutex);
    for (Entry& entry : state_->entries)
      if (entry.thread.joinable()) calling = std::move(entry.thread);
  }
  if (!calling.joinable()) return;
  // That thread cannot join itself: a thread of the process's group waits for its end. Without a
  // thread to spare, its handle is kept for ever (dropping a running thread's handle would end
  // the process).
  auto handle = std::make_shared<std::thread>(std::move(calling));
  try {
    background().spawn([handle] { handle->join(); });
  } catch (const Error&) {
    new std::thread(std::move(*handle));
  }
}

ThreadGroup& ThreadGroup::background() {
  // Never destroyed: its threads may still start or end while static objects are destroyed.
  static ThreadGroup* const group = new ThreadGroup();
  static const struct Joiner {
    ~Joiner() { group->join_all(std::chrono::milliseconds(0)); }
  } joiner;
  return *group;
}

void ThreadGroup::spawn(std::function<void()> body) {
  std::vector<std::thread> finished;
  std::unique_lock lock(state_->mutex);
  // Threads that have marked themselves done are only returning: joined below at no cost.
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    if (it->done && it->thread.joinable()) {
      finished.push_back(std::move(it->thread));
      it = state_->entries.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = state_->entries.emplace(state_->entries.end());
  auto run = [state = state_, entry, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      std::fputs(fmt::format("thread failed: {}\n", e.what()).c_str(), stderr);
    }
    // What the body holds goes before the thread counts as done, so a join waits for it.
    body = nullptr;
    std::lock_guard done_lock(state->mutex);
    entry->done = true;
    state->ended.notify_all();
  };
  try {
    entry->thread = make_(std::move(run));
  } catch (const std::exception&) {
    state_->entries.erase(entry);
    lock.unlock();
    for (std::thread& t : finished) t.join();
    throw Error("failed to spawn thread");
  }
  lock.unlock();
  for (std::thread& t : finished) t.join();
}

void ThreadGroup::join_all() {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::thread next;
    std::list<Entry>::iterator at;
    {
      std::lock_guard lock(state_->mutex);
      for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
        if (it->thread.joinable() && it->thread.get_id() != self) {
          next = std::move(it->thread);
          at = it;
          break;
        }
      }
    }
    if (!next.joinable()) return;
    next.join();
    // Erased only now: the thread wrote its entry as its last step.
    std::lock_guard lock(state_->mutex);
    state_->entries.erase(at);
  }
}

bool ThreadGroup::join_all(std::chrono::milliseconds limit) {
  const std::thread::id self = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::pair<std::thread, std::list<Entry>::iterator>> ended;
  bool all = false;
  {
    std::unique_lock lock(state_->mutex);
    auto others_done = [&] {
      for (const Entry& entry : state_->entries) {
        if (entry.thread.joinable() && entry.thread.get_id() != self && !entry.done) return false;
      }
      return true;
    };
    all = state_->ended.wait_until(lock, deadline, others_done);
    for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
      if (it->done && it->thread.joinable() && it->thread.get_id() != self) {
        ended.emplace_back(std::move(it->thread), it);
      }
    }
  }
  for (auto& [thread, at] : ended) {
    thread.join();
    std::lock_guard lock(state_->mutex);
    state_->entries.erase(at);
  }
  return all;
}

size_t ThreadGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace qb::async
