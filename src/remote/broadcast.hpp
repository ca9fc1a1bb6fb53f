// A broadcast channel that never holds up its senders: it keeps the last `capacity` values, every
// receiver sees each value sent after it subscribed, in order, and a receiver that fell further
// behind than that is told how many it lost and goes on with the oldest value still kept.
// Senders may be on any thread; receivers are coroutines on any executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/cross_thread_channel.hpp"

namespace qb::remote {

// What a receive gives besides a value.
struct Lagged {
  uint64_t lost = 0;
};
struct Closed {};

template <typename T>
class Broadcast {
  using Waker = async::CrossThreadChannel<void(boost::system::error_code)>;

  struct State {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex m;
    size_t capacity;
    std::deque<T> held;
    uint64_t first = 0;  // sequence number of held.front()
    bool closed = false;
    std::vector<std::shared_ptr<Waker>> waiting;

    uint64_t end() const { return first + held.size(); }
    // Called with the lock held; the wakers are signalled after it is let go.
    std::vector<std::shared_ptr<Waker>> take_waiting() { return std::exchange(waiting, {}); }
  };

  static void wake(const std::vector<std::shared_ptr<Waker>>& wakers) {
    for (const auto& w : wakers) w->try_send(boost::system::error_code{});
  }

  // Closes the channel when the last sender handle goes.
  struct SendSide {
    explicit SendSide(std::shared_ptr<State> s) : state(std::move(s)) {}
    SendSide(const SendSide&) = delete;
    SendSide& operator=(const SendSide&) = delete;
    std::shared_ptr<State> state;
    ~SendSide() {
      std::vector<std::shared_ptr<Waker>> wakers;
      {
        std::lock_guard lock(state->m);
        state->closed = true;
        wakers = state->take_waiting();
      }
      wake(wakers);
    }
  };

 public:
  using Item = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver() = default;

    // The next value, a lag report, or Closed once every sender is gone and the kept values are
    // taken (or after stop()).
    boost::asio::awaitable<Item> recv() {
      auto ex = co_await boost::asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<Waker> waker;
        {
          std::lock_guard lock(state_->m);
          if (ctl_->stopped) co_return Closed{};
          if (next_ < state_->first) {
            Lagged lag{state_->first - next_};
            next_ = state_->first;
            co_return lag;
          }
          if (next_ < state_->end()) {
            T value = state_->held[next_ - state_->first];
            ++next_;
            co_return value;
          }
          if (state_->closed) co_return Closed{};
          if (!ctl_->waker) ctl_->waker = std::make_shared<Waker>(ex, 1);
          waker = ctl_->waker;
          state_->waiting.push_back(waker);
        }
        boost::system::error_code ec;
        co_await waker->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }

    // Makes the current and every later recv() of this receiver and its copies give Closed;
    // callable from any thread.
    void stop() const {
      if (!state_) return;
      std::shared_ptr<Waker> waker;
      {
        std::lock_guard lock(state_->m);
        ctl_->stopped = true;
        waker = ctl_->waker;
      }
      if (waker) waker->try_send(boost::system::error_code{});
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, uint64_t next) : state_(std::move(state)), next_(next) {}
    std::shared_ptr<State> state_;
    uint64_t next_ = 0;
    // Shared by copies, under the channel's lock.
    struct Control {
      bool stopped = false;
      std::shared_ptr<Waker> waker;
    };
    std::shared_ptr<Control> ctl_ = std::make_shared<Control>();
  };

  explicit Broadcast(size_t capacity) : send_(std::make_shared<SendSide>(std::make_shared<State>(capacity))) {}

  // Keeps the value for the receivers (dropping the oldest beyond the capacity); never waits.
  void send(T value) const {
    State& s = *send_->state;
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(s.m);
      s.held.push_back(std::move(value));
      if (s.held.size() > s.capacity) {
        s.held.pop_front();
        ++s.first;
      }
      wakers = s.take_waiting();
    }
    wake(wakers);
  }

  // A receiver of every value sent from now on.
  Receiver subscribe() const {
    State& s = *send_->state;
    std::lock_guard lock(s.m);
    return Receiver(send_->state, s.end());
  }

 private:
  std::shared_ptr<SendSide> send_;
};

}  // namespace qb::remote
