// The relay wire format shared by the relay server and its client. After an HTTP/1.1 upgrade
// (GET /relay, "Upgrade: qb-relay/1", optional "Authorization: Bearer <token>") both sides
// exchange frames: 1 byte type, 2 bytes big-endian payload length, payload. Both sides take
// their input apart and queue their output with the pieces below, which do no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "p2p/identity.hpp"

namespace qb::p2p::relay {

inline constexpr const char* kUpgrade = "qb-relay/1";
inline constexpr const char* kPath = "/relay";
// A frame carries at most a key and one QUIC datagram, with room to spare.
inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kMaxHeaderBytes = 8192;

enum class Frame : uint8_t {
  Challenge = 1,   // server -> client: 32 random bytes
  Register = 2,    // client -> server: key (32) + signature (64) of the challenge message
  Registered = 3,  // server -> client: empty
  Send = 4,        // client -> server: destination key (32) + datagram
  Recv = 5,        // server -> client: source key (32) + datagram
  Error = 6,       // server -> client: text, then the server closes
};

// What a client signs to prove its key: a fixed label and the server's challenge.
std::vector<uint8_t> challenge_message(std::span<const uint8_t, 32> challenge);

// A frame header followed by the payload parts, ready to write.
std::vector<uint8_t> encode(Frame type, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

// How taking a piece out of the input went.
enum class Take { done, incomplete, too_large };

// The bytes read so far from one relay connection: first the HTTP head, then frames. Read into
// space(), commit() what arrived, then take out what is complete.
class Input {
 public:
  Input() : chunk_(65536) {}
  // Where the next read may write; commit(n) keeps its first n bytes.
  std::span<uint8_t> space() { return chunk_; }
  void commit(size_t n);
  // The head: the text before the first blank line, taken out with that line. too_large when
  // more than kMaxHeaderBytes are held without one.
  Take take_head(std::string& head);
  // The next frame; its payload stays valid until the next commit(). too_large for a length
  // over kMaxPayload.
  Take take_frame(Frame& type, std::span<const uint8_t>& payload);

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // where the untaken bytes of buf_ start
  std::vector<uint8_t> chunk_;
};

// Frames waiting to be written to one connection, at most `limit` bytes: a frame that would
// pass the bound is dropped (the QUIC connections it carries repair the loss).
class FrameQueue {
 public:
  explicit FrameQueue(size_t limit) : limit_(limit) {}
  // Queues `frame`; false when it was dropped.
  bool push(std::vector<uint8_t> frame);
  // Replaces `batch` with whole frames, oldest first, until it holds at least 256 KiB or no
  // frame is left: one write's worth.
  void take_batch(std::vector<uint8_t>& batch);
  bool empty() const { return frames_.empty(); }
  void clear();

 private:
  size_t limit_;
  size_t bytes_ = 0;
  std::deque<std::vector<uint8_t>> frames_;
};

}  // namespace qb::p2p::relay
