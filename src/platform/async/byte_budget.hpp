// A budget of bytes that coroutines share, for memory that many peers' messages would otherwise
// each take at once: a taker waits, in arrival order, until its bytes are free, and holds them
// until its lease goes. Used from one thread or strand only, the one its executor runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

#include "platform/async/signal.hpp"

namespace qb::async {

class ByteBudget {
 public:
  // Holding one is holding its bytes; destroying it (or release) gives them back.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();
    // Holds what `more` held besides its own bytes: a reader taking its bytes as they come keeps
    // them in one lease. `more` comes from the same budget (or is empty).
    void join(Lease more);

   private:
    friend class ByteBudget;
    Lease(ByteBudget* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    ByteBudget* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  ByteBudget(const boost::asio::any_io_executor& ex, size_t total) : total_(total), free_(total), changed_(ex) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until every earlier taker has its bytes and `bytes` (at most the whole budget) are
  // free, then takes them. A taker that is cancelled or abandoned while it waits leaves the line.
  boost::asio::awaitable<Lease> take(size_t bytes);
  // Takes `bytes` (at most the whole budget) now if no taker waits and they are free, as take()
  // would at once; nothing otherwise.
  std::optional<Lease> try_take(size_t bytes);
  // Bytes not taken now.
  size_t free() const { return free_; }

 private:
  void give_back(size_t bytes);

  const size_t total_;
  size_t free_;
  std::list<size_t> waiting_;  // the bytes each waiting taker wants, first come first
  Signal changed_;
};

}  // namespace qb::async
