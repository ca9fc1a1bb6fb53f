// The relay wire format shared by the relay server and its client. After an HTTP/1.1 upgrade
// (GET /relay, "Upgrade: qb-relay/1", optional "Authorization: Bearer <token>") both sides
// exchange frames: 1 byte type, 2 bytes big-endian payload length, payload.
#pragma once

#include <array>
#include <cstdint>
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

}  // namespace qb::p2p::relay
