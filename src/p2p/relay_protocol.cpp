/*
 * Turns bytes into relay messages and back without touching a socket. Input gathers what was read:
 * the HTTP head is taken first, and whatever followed it stays in the same buffer for the frames.
 * FrameQueue keeps encoded frames until a writer takes them in batches.
 */
#include "p2p/relay_protocol.hpp"

#include <cstring>
#include <string_view>

namespace qb::p2p::relay {

std::vector<uint8_t> challenge_message(std::span<const uint8_t, 32> challenge) {
  static constexpr std::string_view label = "qb relay registration v1";
  std::vector<uint8_t> out(label.begin(), label.end());
  out.push_back(0);  // the label's NUL separates it from the challenge
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

std::vector<uint8_t> encode(Frame type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t len = a.size() + b.size();
  std::vector<uint8_t> out;
  out.reserve(3 + len);
  out.push_back(static_cast<uint8_t>(type));
  // A 300-byte payload gives the length bytes 1 and 44 (1 * 256 + 44); two bytes hold at most
  // 65535.
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void Input::commit(size_t n) {
  // Taken bytes are dropped only here, not when they are taken, because payload spans may still
  // point at them.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), chunk_.begin(), chunk_.begin() + static_cast<long>(n));
}

Take Input::take_head(std::string& head) {
  std::string_view held(reinterpret_cast<const char*>(buf_.data() + pos_), buf_.size() - pos_);
  size_t end = held.find("\r\n\r\n");
  if (end == std::string_view::npos) return held.size() > kMaxHeaderBytes ? Take::too_large : Take::incomplete;
  head = std::string(held.substr(0, end));
  pos_ += end + 4;
  return Take::done;
}

Take Input::take_frame(Frame& type, std::span<const uint8_t>& payload) {
  if (buf_.size() - pos_ < 3) return Take::incomplete;
  size_t len = static_cast<size_t>(buf_[pos_ + 1]) << 8 | buf_[pos_ + 2];
  // Checked before the payload has arrived, so an oversized frame is refused on its three header
  // bytes alone.
  if (len > kMaxPayload) return Take::too_large;
  if (buf_.size() - pos_ < 3 + len) return Take::incomplete;
  type = static_cast<Frame>(buf_[pos_]);
  payload = {buf_.data() + pos_ + 3, len};
  pos_ += 3 + len;
  return Take::done;
}

bool FrameQueue::push(std::vector<uint8_t> frame) {
  if (bytes_ + frame.size() > limit_) return false;
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return true;
}

void FrameQueue::take_batch(std::vector<uint8_t>& batch) {
  batch.clear();
  // The size is tested before each append, so a batch may pass 256 KiB by part of its last frame.
  while (!frames_.empty() && batch.size() < 256 * 1024) {
    auto& frame = frames_.front();
    batch.insert(batch.end(), frame.begin(), frame.end());
    bytes_ -= frame.size();
    frames_.pop_front();
  }
}

void FrameQueue::clear() {
  frames_.clear();
  bytes_ = 0;
}

}  // namespace qb::p2p::relay
