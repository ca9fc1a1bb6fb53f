// The sync protocol: two peers swap messages carrying their heads, a Bloom filter of what
// they have and the changes the other side lacks, until both hold the same history. One
// SyncState per (document, peer); messages must travel over an ordered, reliable channel.
// Device sync runs it between paired devices (sync/rounds.hpp); the team syncs are others
// (docs/architecture.md, "Five things called sync").
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/codec.hpp"
#include "crdt/document.hpp"

namespace qb::crdt {

struct BloomFilter {
  uint32_t entries = 0;
  uint32_t bits_per_entry = 0;
  uint32_t probes = 0;
  std::string bits;

  static BloomFilter of(const std::vector<Hash>& hashes);
  // Parses an encoded filter (empty bytes: the empty filter). Throws on malformed input.
  static BloomFilter decode(std::string_view bytes);
  std::string encode() const;
  bool contains(const Hash& h) const;
};

struct SyncHave {
  std::vector<Hash> last_sync;
  BloomFilter bloom;
};

struct SyncMessage {
  uint8_t type = 0x42;  // 0x42 change chunks; 0x43 may also carry a whole document
  std::vector<Hash> heads;
  std::vector<Hash> need;
  std::vector<SyncHave> have;
  std::vector<std::string> changes;
  std::optional<std::string> flags;  // the trailer, when present
};

std::string encode_sync_message(const SyncMessage& m);
// Throws qb::Error on anything that is not a well-formed message, on more than 64 have
// entries, and on a change entry shorter than a chunk; empty change entries are left out.
SyncMessage decode_sync_message(std::string_view bytes);

struct SyncState {
  std::vector<Hash> shared_heads;
  std::vector<Hash> last_sent_heads;
  std::optional<std::vector<Hash>> their_heads;
  std::optional<std::vector<Hash>> their_need;
  std::optional<std::vector<SyncHave>> their_have;
  std::set<Hash> sent_hashes;
  bool in_flight = false;
  bool have_responded = false;
  bool their_v2 = false;         // the peer sent a trailer: it accepts 0x43 messages
  bool peer_read_only = false;   // the peer applies nothing we send
};

// The next message for the peer, or nothing when there is nothing to say. Updates `state`.
std::optional<std::string> generate_sync_message(Document& doc, SyncState& state);
// The changes a message carries, its entries parsed together as one input of peer limits
// (kPeerInput). Throws what parse_chunks throws.
std::vector<Change> decode_sync_changes(const SyncMessage& message);
// Applies a decoded message: its changes go into the document (all or none), then `state`
// is updated. Errors of the document are thrown unchanged and leave both untouched.
void receive_sync_message(Document& doc, SyncState& state, const SyncMessage& message);
// The same, with the message's changes already decoded by decode_sync_changes.
void receive_sync_message(Document& doc, SyncState& state, const SyncMessage& message,
                          std::vector<Change> changes);

}  // namespace qb::crdt
