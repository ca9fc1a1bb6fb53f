#include "platform/async/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qb::async {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool granted = false;  // the mutex was handed to this waiter (guarded by m_)
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  std::shared_ptr<Waiter> next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;  // stays locked: ownership moves to the waiter
  // The waiter's timer is armed under m_ too, perhaps on another thread of its context: either
  // it is armed already and this ends its wait, or the arming sees `granted` and ends at once.
  next->timer.cancel();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto guard = co_await wait(std::chrono::steady_clock::time_point::max());
  co_return std::move(*guard);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_within(std::chrono::steady_clock::duration limit) {
  auto now = std::chrono::steady_clock::now();
  auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                             : now + limit;
  co_return co_await wait(deadline);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::wait(std::chrono::steady_clock::time_point deadline) {
  if (auto guard = try_lock()) co_return guard;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  // Leaves the queue however this frame ends; a hand-over that nobody took is passed on.
  struct Registration {
    AsyncMutex* mutex;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Registration() {
      if (taken) return;
      bool pass_on = false;
      {
        std::lock_guard lock(mutex->m_);
        auto& q = mutex->waiters_;
        q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
        pass_on = waiter->granted;
      }
      if (pass_on) mutex->unlock();
    }
  } registration{this, waiter};

  auto arm = [this, waiter, deadline](auto handler) {
    std::lock_guard lock(m_);
    waiter->timer.expires_at(waiter->granted ? std::chrono::steady_clock::time_point::min() : deadline);
    waiter->timer.async_wait(std::move(handler));
  };
  for (;;) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
    {
      std::lock_guard lock(m_);
      if (waiter->granted) {
        registration.taken = true;
        co_return Guard(this);
      }
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    if (!ec && std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  }
}

}  // namespace qb::async
