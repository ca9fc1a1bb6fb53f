/*
 * Works out which changes a peer lacks and carries them in sync messages. generate_sync_message
 * compares the document with what the peer last reported and builds the next message;
 * receive_sync_message applies the peer's changes and stores its heads, needs and filters for the
 * next generation. SyncState links the two and describes one peer: generating marks a message as
 * in flight, and receiving clears the mark. A Bloom filter stands for the changes since the last
 * shared heads, so a change can wrongly seem to be held by the peer; it is then sent once the peer
 * asks for it by hash.
 */
#include "crdt/sync.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.hpp"

namespace qb::crdt {

namespace {

constexpr uint8_t kV1 = 0x42;
constexpr uint8_t kV2 = 0x43;
// Ten bits and seven probes per entry give about one false hit in a hundred. Both numbers travel
// with the filter, so a peer may use others.
constexpr uint32_t kBitsPerEntry = 10;
constexpr uint32_t kProbes = 7;
// Probe counts beyond this are refused: each membership test costs one step per probe.
constexpr uint32_t kMaxProbes = 64;
// Have entries beyond this are refused: answering tests every change against each of them,
// and peers send one.
constexpr uint64_t kMaxHaves = 64;
// A change entry holds whole chunks: none, or at least magic, checksum, type and length.
constexpr size_t kMinChunk = 10;
// Our trailer: legacy V2 byte, then the bitfield "supports sync reset".
constexpr uint8_t kFlagSyncReset = 0x01;
constexpr uint8_t kFlagReadOnly = 0x02;
const std::string kTrailer("\x02\x84", 2);

// Built from single bytes, so the value is the same on any machine; both peers have to arrive at
// the same probes. `at` + 3 must lie within the hash.
uint32_t le32(const Hash& h, size_t at) {
  return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 |
         uint32_t{h[at + 3]} << 24;
}

// Calls `on_bit` with the bit positions of a hash, derived from its first 12 bytes, which are
// spread evenly enough to need no further hashing. With 24 bits and x, y, z of 5, 7, 3, the
// positions are 5, 12, 22, 11: y grows by z at each step, so the strides differ. Setting and
// testing bits both go through here and so agree.
template <typename F>
void for_each_probe(const BloomFilter& f, const Hash& h, F on_bit) {
  uint64_t m = uint64_t{f.bits.size()} * 8;
  // An empty filter has no positions, and the modulo below would divide by zero.
  if (m == 0) return;
  uint64_t x = le32(h, 0) % m, y = le32(h, 4) % m, z = le32(h, 8) % m;
  on_bit(x);
  for (uint32_t i = 1; i < f.probes; ++i) {
    x = (x + y) % m;
    y = (y + z) % m;
    on_bit(x);
  }
}

void put_hashes(std::string& out, const std::vector<Hash>& hs) {
  put_uleb(out, hs.size());
  for (const Hash& h : hs) out.append(reinterpret_cast<const char*>(h.data()), 32);
}

std::vector<Hash> read_hashes(Reader& r) {
  uint64_t n = r.count(32);
  std::vector<Hash> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(r.hash());
  return out;
}

}  // namespace

BloomFilter BloomFilter::of(const std::vector<Hash>& hashes) {
  BloomFilter f;
  f.entries = static_cast<uint32_t>(hashes.size());
  f.bits_per_entry = kBitsPerEntry;
  f.probes = kProbes;
  // Rounded up to whole bytes: 3 entries need 30 bits and get 4 bytes.
  f.bits.assign((uint64_t{f.entries} * kBitsPerEntry + 7) / 8, '\0');
  for (const Hash& h : hashes)
    for_each_probe(f, h, [&](uint64_t p) { f.bits[p / 8] |= static_cast<char>(1 << (p % 8)); });
  return f;
}

BloomFilter BloomFilter::decode(std::string_view bytes) {
  BloomFilter f;
  // The counterpart of encode, which writes nothing at all for a filter without entries.
  if (bytes.empty()) return f;
  Reader r(bytes);
  f.entries = r.uleb32();
  f.bits_per_entry = r.uleb32();
  f.probes = r.uleb32();
  if (f.probes > kMaxProbes) fail("too many Bloom filter probes");
  // Worked out in 64 bits, where the product of two 32-bit numbers plus 7 cannot wrap.
  uint64_t size = (uint64_t{f.entries} * f.bits_per_entry + 7) / 8;
  f.bits = std::string(r.take(size));
  if (!r.done()) fail("trailing bytes in a Bloom filter");
  return f;
}

std::string BloomFilter::encode() const {
  std::string out;
  if (entries == 0) return out;
  put_uleb(out, entries);
  put_uleb(out, bits_per_entry);
  put_uleb(out, probes);
  out.append(bits);
  return out;
}

// False is certain for a filter built from the hashes asked about; true may be a chance hit. A
// filter without entries has to answer false up front, since `all` starts true and no probe would
// clear it.
bool BloomFilter::contains(const Hash& h) const {
  if (entries == 0 || bits.empty()) return false;
  bool all = true;
  for_each_probe(*this, h, [&](uint64_t p) {
    if (!(static_cast<uint8_t>(bits[p / 8]) & (1 << (p % 8)))) all = false;
  });
  return all;
}

std::string encode_sync_message(const SyncMessage& m) {
  std::string out;
  out.push_back(static_cast<char>(m.type));
  put_hashes(out, m.heads);
  put_hashes(out, m.need);
  put_uleb(out, m.have.size());
  for (const SyncHave& h : m.have) {
    put_hashes(out, h.last_sync);
    put_bytes(out, h.bloom.encode());
  }
  put_uleb(out, m.changes.size());
  for (const std::string& c : m.changes) put_bytes(out, c);
  // Flags have no marker of their own: the decoder takes whatever follows the changes as one
  // length-prefixed string.
  if (m.flags) put_bytes(out, *m.flags);
  return out;
}

SyncMessage decode_sync_message(std::string_view bytes) {
  Reader r(bytes);
  SyncMessage m;
  m.type = r.byte();
  if (m.type != kV1 && m.type != kV2) fail("expected [66, 67] but found {}", m.type);
  m.heads = read_hashes(r);
  m.need = read_hashes(r);
  uint64_t nhave = r.count(2);
  if (nhave > kMaxHaves) fail("too many have entries");
  for (uint64_t i = 0; i < nhave; ++i) {
    SyncHave h;
    h.last_sync = read_hashes(r);
    h.bloom = BloomFilter::decode(r.bytes());
    m.have.push_back(std::move(h));
  }
  uint64_t nchanges = r.count(1);
  for (uint64_t i = 0; i < nchanges; ++i) {
    // Empty entries carry nothing; kept, millions of them would cost a string each.
    auto entry = r.bytes();
    if (entry.empty()) continue;
    if (entry.size() < kMinChunk) fail("change entry too short");
    m.changes.emplace_back(entry);
  }
  if (!r.done()) {
    m.flags = std::string(r.bytes());
    if (!r.done()) fail("trailing bytes after the sync message");
  }
  return m;
}

// Returns nothing when both sides agree or an answer is still awaited. The early returns, the
// reset included, leave `state` as it was; it changes only once a full message has been built.
std::optional<std::string> generate_sync_message(Document& doc, SyncState& state) {
  doc.commit();
  std::vector<Hash> our_heads = doc.heads();
  std::vector<Hash> our_need;
  if (state.their_heads) our_need = doc.missing_deps(*state.their_heads);

  std::vector<SyncHave> have;
  bool need_in_their_heads = true;
  if (!our_need.empty()) {
    // A set: a message may name millions of heads, all of them unknown here.
    std::unordered_set<Hash, HashHasher> theirs(state.their_heads->begin(), state.their_heads->end());
    // False when something deeper than the peer's heads is missing, such as a dependency of a
    // change already received. The message then goes without a have entry, which tells the peer to
    // send just the hashes in `need`.
    need_in_their_heads = std::all_of(our_need.begin(), our_need.end(), [&](const Hash& h) { return theirs.count(h) > 0; });
  }
  if (need_in_their_heads) {
    auto known = doc.ancestors(state.shared_heads);
    std::vector<Hash> since;
    for (size_t i = 0; i < doc.change_count(); ++i)
      if (!known[i]) since.push_back(doc.change_hash(i));
    have.push_back(SyncHave{state.shared_heads, BloomFilter::of(since)});
  }

  // The peer starts from something we have never seen: ask it to start over.
  if (state.their_have && !state.their_have->empty()) {
    for (const Hash& h : state.their_have->front().last_sync) {
      if (!doc.change_index(h)) {
        SyncMessage reset;
        reset.type = kV1;
        reset.heads = our_heads;
        // An empty have claims no shared history and no changes, so on the peer's side every
        // change counts as missing here.
        reset.have.push_back(SyncHave{});
        reset.flags = kTrailer;
        return encode_sync_message(reset);
      }
    }
  }

  // Changes to send, in application order after any the peer asked for by hash.
  std::vector<size_t> to_send;
  // Before the peer's first message there is nothing to compare with, so `to_send` stays empty.
  if (state.their_have && state.their_need && !state.peer_read_only) {
    const auto& their_have = *state.their_have;
    const auto& their_need = *state.their_need;
    // The peer sent no filter: it wants exactly the changes it names.
    if (their_have.empty()) {
      for (const Hash& h : their_need)
        if (auto i = doc.change_index(h)) to_send.push_back(*i);
    } else {
      std::vector<Hash> last_sync;
      for (const SyncHave& h : their_have)
        last_sync.insert(last_sync.end(), h.last_sync.begin(), h.last_sync.end());
      auto known = doc.ancestors(last_sync);
      std::vector<bool> send(doc.change_count(), false);
      std::vector<size_t> stack;
      for (size_t i = 0; i < doc.change_count(); ++i) {
        if (known[i]) continue;
        const Hash& h = doc.change_hash(i);
        bool in_some = std::any_of(their_have.begin(), their_have.end(),
                                   [&](const SyncHave& x) { return x.bloom.contains(h); });
        if (!in_some) {
          send[i] = true;
          stack.push_back(i);
        }
      }
      // Everything built on a change they lack is lacking too.
      if (!stack.empty()) {
        // Maps a change to those that depend on it directly, leaving out history the peer is known
        // to share.
        std::unordered_map<size_t, std::vector<size_t>> dependents;
        for (size_t i = 0; i < doc.change_count(); ++i) {
          if (known[i]) continue;
          for (uint32_t d : doc.change_deps(i)) dependents[d].push_back(i);
        }
        // If B depends on A and the filter wrongly claims B, finding A missing still sends B. A
        // change is pushed only when first marked, so the walk ends.
        while (!stack.empty()) {
          size_t i = stack.back();
          stack.pop_back();
          auto it = dependents.find(i);
          if (it == dependents.end()) continue;
          for (size_t j : it->second) {
            if (!send[j]) {
              send[j] = true;
              stack.push_back(j);
            }
          }
        }
      }
      // Hashes named here are mostly those a filter hit held back; ones already marked are left to
      // the loop below.
      for (const Hash& h : their_need) {
        auto i = doc.change_index(h);
        if (i && !send[*i]) to_send.push_back(*i);
      }
      for (size_t i = 0; i < doc.change_count(); ++i)
        if (send[i]) to_send.push_back(i);
    }
    // A hash stays in this set until the peer is seen to have the change or the set is cleared, so
    // what is under way is not sent twice, even when asked for by hash.
    std::erase_if(to_send, [&](size_t i) { return state.sent_hashes.count(doc.change_hash(i)) > 0; });
  }

  bool heads_unchanged = state.last_sent_heads == our_heads;
  bool heads_equal = state.their_heads && *state.their_heads == our_heads;
  // New local heads skip this test, so fresh changes are announced even while a message is in
  // flight.
  if (heads_unchanged && state.have_responded) {
    if (heads_equal && to_send.empty()) return std::nullopt;
    if (state.in_flight) return std::nullopt;
  }

  SyncMessage m;
  m.type = state.their_v2 ? kV2 : kV1;
  m.heads = our_heads;
  m.need = our_need;
  m.have = std::move(have);
  m.flags = kTrailer;
  // For a peer with no heads, or lacking over a third of the changes, the whole document goes as
  // one entry: of 10 changes, 10 / 3 = 3, so from 4 on.
  if (state.their_v2 &&
      ((state.their_heads && state.their_heads->empty()) || to_send.size() > doc.change_count() / 3)) {
    m.changes.push_back(doc.save());
  } else if (state.their_v2) {
    if (!to_send.empty()) {
      std::string all;
      for (size_t i : to_send) all.append(doc.change_bytes(i));
      m.changes.push_back(std::move(all));
    }
  } else {
    for (size_t i : to_send) m.changes.push_back(doc.change_bytes(i));
  }

  state.have_responded = true;
  state.last_sent_heads = our_heads;
  // Noted per change from `to_send`, also when the whole document was sent in their place.
  for (size_t i : to_send) state.sent_hashes.insert(doc.change_hash(i));
  state.in_flight = true;
  return encode_sync_message(m);
}

std::vector<Change> decode_sync_changes(const SyncMessage& m) {
  if (m.changes.empty()) return {};
  if (m.changes.size() == 1) return parse_chunks(m.changes[0]);
  // Joined first, so that the chunks of all entries are parsed as one sequence; a single entry
  // needs no copy.
  std::string all;
  for (const std::string& c : m.changes) all.append(c);
  return parse_chunks(all);
}

void receive_sync_message(Document& doc, SyncState& state, const SyncMessage& m) {
  receive_sync_message(doc, state, m, decode_sync_changes(m));
}

// `changes` must be those decoded from `m`. All updates go to a copy of the state that replaces it
// in the last step, so an error on the way leaves the caller's state untouched.
void receive_sync_message(Document& doc, SyncState& state, const SyncMessage& m,
                          std::vector<Change> changes) {
  std::vector<Hash> before = doc.heads();
  SyncState next = state;
  next.in_flight = false;
  if (m.flags) {
    next.their_v2 = true;
    // Only flag bytes from 0x80 up carry bits, and they are combined: 0x82 sets read-only, while a
    // plain 0x02 is passed over.
    uint8_t bits = 0;
    for (char c : *m.flags)
      if (static_cast<uint8_t>(c) >= 0x80) bits |= static_cast<uint8_t>(c);
    // A peer that starts over may lack what it was sent before, so all of it may be sent again.
    if (bits & kFlagSyncReset) next.sent_hashes.clear();
    next.peer_read_only = bits & kFlagReadOnly;
  }
  if (!m.changes.empty()) {
    doc.apply_changes(std::move(changes));  // all or nothing; throws before anything changed
    std::vector<Hash> after = doc.heads();
    // Collects heads that came with the peer's changes and shared heads that are still heads. With
    // heads A and B, A shared, a change C on A leaves B and C: C becomes shared, A is superseded,
    // and B stays out because the peer has not shown that it knows it.
    std::vector<Hash> advanced;
    for (const Hash& h : after)
      if (std::find(before.begin(), before.end(), h) == before.end()) advanced.push_back(h);
    for (const Hash& h : next.shared_heads)
      if (std::find(after.begin(), after.end(), h) != after.end()) advanced.push_back(h);
    std::sort(advanced.begin(), advanced.end());
    advanced.erase(std::unique(advanced.begin(), advanced.end()), advanced.end());
    next.shared_heads = std::move(advanced);
  }

  // Forget sent changes the peer now evidently has.
  if (!next.sent_hashes.empty()) {
    auto known = doc.ancestors(m.heads);
    for (auto it = next.sent_hashes.begin(); it != next.sent_hashes.end();) {
      auto i = doc.change_index(*it);
      it = (i && known[*i]) ? next.sent_hashes.erase(it) : std::next(it);
    }
  }
  // The peer has just confirmed our heads, so they count as already sent and the next generation
  // can stay silent.
  if (m.changes.empty() && m.heads == before) next.last_sent_heads = m.heads;

  std::vector<Hash> known_heads;
  for (const Hash& h : m.heads)
    if (doc.change_index(h)) known_heads.push_back(h);
  // When all of the peer's heads are known here, they are the shared point themselves; otherwise
  // the known ones are only added to it.
  if (known_heads.size() == m.heads.size()) {
    next.shared_heads = m.heads;
    // No heads means the peer holds nothing, so the record of what it was sent no longer applies.
    if (m.heads.empty()) {
      next.last_sent_heads.clear();
      next.sent_hashes.clear();
    }
  } else {
    std::vector<Hash> merged = next.shared_heads;
    merged.insert(merged.end(), known_heads.begin(), known_heads.end());
    // Sorted because unique removes only neighbouring duplicates.
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    next.shared_heads = std::move(merged);
  }
  next.their_have = m.have;
  next.their_heads = m.heads;
  next.their_need = m.need;
  state = std::move(next);
}

// False until a first message has arrived; true for a peer that reported no heads, as there is
// nothing to lack.
bool holds_their_heads(const Document& doc, const SyncState& state) {
  if (!state.their_heads) return false;
  for (const Hash& h : *state.their_heads)
    if (!doc.change_index(h)) return false;
  return true;
}

}  // namespace qb::crdt
