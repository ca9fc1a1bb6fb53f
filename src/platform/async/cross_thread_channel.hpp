// A channel that any thread may send to and a coroutine receives from (boost's concurrent
// channel), made safe to send to while its execution context is being torn down.
//
// Why: a context's shutdown abandons the receive waiting on the channel but leaves the channel
// believing that a receiver waits, and a send would then complete an operation that no longer
// exists. That happens when a handler destroyed during the teardown owns the last sender (a
// broadcast's, say) whose destructor wakes its receivers. Such a send is dropped instead: nobody
// is left to take it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstddef>
#include <utility>

namespace qb::async {

// Tells whether a context's shutdown has begun. A context shuts its services down newest first;
// made right after the first channel of its context, this one goes before the channel service.
class ContextShutdownWatch : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ContextShutdownWatch(boost::asio::execution_context& context) : service(context) {}
  bool begun() const noexcept { return begun_.load(std::memory_order_acquire); }

 private:
  void shutdown() override { begun_.store(true, std::memory_order_release); }
  std::atomic<bool> begun_{false};
};

template <typename Signature>
class CrossThreadChannel {
  using Channel = boost::asio::experimental::concurrent_channel<Signature>;

 public:
  CrossThreadChannel(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : channel_(ex, capacity),
        watch_(&boost::asio::use_service<ContextShutdownWatch>(
            boost::asio::query(ex, boost::asio::execution::context))) {}

  // False when the value could not be handed over (the buffer is full or the context is ending).
  template <typename... Args>
  bool try_send(Args&&... args) {
    if (watch_->begun()) return false;
    return channel_.try_send(std::forward<Args>(args)...);
  }

  template <typename Handler>
  bool try_receive(Handler&& handler) {
    return channel_.try_receive(std::forward<Handler>(handler));
  }

  template <typename Token>
  auto async_receive(Token&& token) {
    return channel_.async_receive(std::forward<Token>(token));
  }

 private:
  Channel channel_;
  const ContextShutdownWatch* watch_;
};

}  // namespace qb::async
