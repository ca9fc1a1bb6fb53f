/*
 * Hands out bytes from one count, free_, and puts them back when a lease ends. take() keeps an
 * entry in waiting_ until it has its bytes, looking again whenever changed_ fires. Only the front
 * entry may proceed, so small requests do not overtake a large one.
 */
#include "platform/async/byte_budget.hpp"

#include <algorithm>

namespace qb::async {

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back first; overwriting owner_ would lose them.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Lease::release() {
  if (owner_) std::exchange(owner_, nullptr)->give_back(std::exchange(bytes_, 0));
}

void ByteBudget::Lease::join(Lease more) {
  if (!more.owner_) return;
  if (!owner_) owner_ = more.owner_;
  bytes_ += std::exchange(more.bytes_, 0);
  more.owner_ = nullptr;
}

void ByteBudget::give_back(size_t bytes) {
  free_ += bytes;
  changed_.notify();
}

boost::asio::awaitable<ByteBudget::Lease> ByteBudget::take(size_t bytes) {
  // A request above the total could never be met: with a total of 100, asking for 150 takes 100.
  bytes = std::min(bytes, total_);
  const auto place = waiting_.insert(waiting_.end(), bytes);
  // Leaving the line, taken or not, lets the next taker look again.
  struct Leave {
    ByteBudget& budget;
    std::list<size_t>::iterator place;
    ~Leave() {
      budget.waiting_.erase(place);
      budget.changed_.notify();
    }
  } leave{*this, place};
  while (waiting_.begin() != place || free_ < bytes) co_await changed_.wait();
  free_ -= bytes;
  co_return Lease(this, bytes);
}

std::optional<ByteBudget::Lease> ByteBudget::try_take(size_t bytes) {
  bytes = std::min(bytes, total_);
  if (!waiting_.empty() || free_ < bytes) return std::nullopt;
  free_ -= bytes;
  return Lease(this, bytes);
}

}  // namespace qb::async
