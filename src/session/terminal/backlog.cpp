#include "session/terminal/backlog.hpp"

#include <algorithm>
#include <cstring>

namespace qb::session::terminal {

void Backlog::append(std::string_view bytes) {
  if (bytes.size() >= kCapacity) {
    // Only the tail survives: lay it out from the start.
    ring_.assign(bytes.end() - kCapacity, bytes.end());
    start_ = 0;
    size_ = kCapacity;
    return;
  }
  if (ring_.size() < kCapacity) {
    // Still filling up (start_ stays 0): plain appends until the ring reaches its capacity.
    size_t fits = std::min(bytes.size(), kCapacity - ring_.size());
    ring_.insert(ring_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fits));
    size_ = ring_.size();
    bytes.remove_prefix(fits);
    if (bytes.empty()) return;
  }
  // Full: each new byte overwrites the oldest.
  size_t at = start_;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kCapacity - at);
    std::memcpy(ring_.data() + at, bytes.data(), n);
    bytes.remove_prefix(n);
    at = (at + n) % kCapacity;
  }
  start_ = at;
}

std::string Backlog::bytes() const {
  std::string out;
  out.reserve(size_);
  if (ring_.size() < kCapacity) return std::string(ring_.begin(), ring_.end());
  out.append(ring_.data() + start_, kCapacity - start_);
  out.append(ring_.data(), start_);
  return out;
}

void Backlog::clear() {
  ring_.clear();
  ring_.shrink_to_fit();
  start_ = 0;
  size_ = 0;
}

}  // namespace qb::session::terminal
