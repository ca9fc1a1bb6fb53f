// An unbounded channel of values with one receiving coroutine: sending never waits and works from
// any thread; closing it ends the receiver, which first takes what was already sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/cross_thread_channel.hpp"

namespace qb::remote {

template <typename T>
class Mailbox {
  using Waker = async::CrossThreadChannel<void(boost::system::error_code)>;

 public:
  // False once the mailbox is closed (the value is dropped).
  bool send(T value) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
      waker = waker_;
    }
    if (waker) waker->try_send(boost::system::error_code{});
    return true;
  }

  void close() {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      waker = waker_;
    }
    if (waker) waker->try_send(boost::system::error_code{});
  }

  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

  // The next value, or nothing once the mailbox is closed and empty. One receiver at a time.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Waker> waker;
      {
        std::lock_guard lock(m_);
        if (!queue_.empty()) {
          T value = std::move(queue_.front());
          queue_.pop_front();
          co_return value;
        }
        if (closed_) co_return std::nullopt;
        if (!waker_) waker_ = std::make_shared<Waker>(ex, 1);
        waker = waker_;
      }
      boost::system::error_code ec;
      co_await waker->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  mutable std::mutex m_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace qb::remote
