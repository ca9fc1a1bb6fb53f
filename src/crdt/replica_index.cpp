/*
 * Writes a replica index as bytes and reads it back. The bytes are a magic, the length, hash and
 * base length of the described file, the document summary, and last a SHA-256 of all that precedes
 * it. No field carries a label, so the encoder and read_summary have to go through them in the
 * same order. Decoding tests the magic and the checksum before it parses, and turns a parse error
 * into an empty result.
 */
#include "crdt/replica_index.hpp"

#include <algorithm>
#include <cstring>

#include "platform/error.hpp"

namespace qb::crdt {

namespace {

constexpr std::string_view kMagic = "QBRX\x01";

void put_hash(std::string& out, const Hash& h) { out.append(reinterpret_cast<const char*>(h.data()), h.size()); }

DocumentSummary read_summary(Reader& r) {
  DocumentSummary s;
  uint64_t nactors = r.count(1);
  for (uint64_t i = 0; i < nactors; ++i) {
    s.actors.emplace_back(r.bytes());
    if (s.actors.back().empty()) fail("invalid actor");
  }
  // A change takes at least 33 bytes: its 32-byte hash and one byte for the number of
  // dependencies.
  uint64_t nchanges = r.count(33);
  for (uint64_t i = 0; i < nchanges; ++i) {
    s.hashes.push_back(r.hash());
    std::vector<uint32_t> deps;
    uint64_t ndeps = r.count(1);
    for (uint64_t j = 0; j < ndeps; ++j) {
      uint64_t d = r.uleb();
      // Dependencies are positions of earlier changes in this list, so there can be no cycle and
      // change 0 has none.
      if (d >= i) fail("invalid dependency");
      deps.push_back(static_cast<uint32_t>(d));
    }
    s.deps.push_back(std::move(deps));
  }
  uint64_t nheads = r.count(32);
  for (uint64_t i = 0; i < nheads; ++i) s.heads.push_back(r.hash());
  if (!std::is_sorted(s.heads.begin(), s.heads.end())) fail("heads not sorted");
  for (const Hash& h : s.heads)
    if (std::find(s.hashes.begin(), s.hashes.end(), h) == s.hashes.end()) fail("a head that is no change");
  s.max_op = r.uleb();
  uint64_t nobjects = r.count(3);
  for (uint64_t i = 0; i < nobjects; ++i) {
    DocumentSummary::Object o;
    o.counter = r.uleb();
    o.actor = r.uleb32();
    // The first object, and no other, has counter 0. The max lets it through with actor 0 when the
    // summary names no actors.
    if ((o.counter == 0) != (i == 0) || o.actor >= std::max<size_t>(s.actors.size(), 1)) fail("invalid object");
    uint64_t nentries = r.count(2);
    for (uint64_t j = 0; j < nentries; ++j) {
      DocumentSummary::Entry e;
      e.key = std::string(r.bytes());
      // Strictly rising, so a repeated key is refused as well as one out of order.
      if (!o.entries.empty() && !(o.entries.back().key < e.key)) fail("keys not sorted");
      uint8_t kind = r.byte();
      if (kind == 1) {
        uint64_t counter = r.uleb();
        uint32_t actor = r.uleb32();
        if (counter == 0 || actor >= s.actors.size()) fail("invalid object");
        e.map = std::pair{counter, actor};
      } else if (kind == 0) {
        uint64_t meta = r.uleb();
        // The bits of meta above the lowest four give the value's length: a meta of 86 is followed
        // by 86 >> 4 = 5 bytes.
        e.scalar = decode_scalar(meta, r.take(meta >> 4));
      } else {
        fail("invalid entry");
      }
      o.entries.push_back(std::move(e));
    }
    s.objects.push_back(std::move(o));
  }
  return s;
}

}  // namespace

// Checks nothing itself: `deps` needs an entry for each hash, and heads and keys must come sorted,
// or the decoder refuses the result.
std::string encode_replica_index(const ReplicaIndex& index) {
  const DocumentSummary& s = index.summary;
  std::string out(kMagic);
  put_uleb(out, index.file_bytes);
  put_hash(out, index.file_hash);
  put_uleb(out, index.base_bytes);
  put_uleb(out, s.actors.size());
  for (const auto& a : s.actors) put_bytes(out, a);
  put_uleb(out, s.hashes.size());
  for (size_t i = 0; i < s.hashes.size(); ++i) {
    put_hash(out, s.hashes[i]);
    put_uleb(out, s.deps[i].size());
    for (uint32_t d : s.deps[i]) put_uleb(out, d);
  }
  put_uleb(out, s.heads.size());
  for (const Hash& h : s.heads) put_hash(out, h);
  put_uleb(out, s.max_op);
  put_uleb(out, s.objects.size());
  for (const auto& o : s.objects) {
    put_uleb(out, o.counter);
    put_uleb(out, o.actor);
    put_uleb(out, o.entries.size());
    for (const auto& e : o.entries) {
      put_bytes(out, e.key);
      if (e.map) {
        out.push_back('\1');
        put_uleb(out, e.map->first);
        put_uleb(out, e.map->second);
      } else {
        out.push_back('\0');
        std::string raw;
        // encode_scalar fills `raw` and returns the meta, which has to stand before the bytes
        // whose length it gives.
        put_uleb(out, encode_scalar(e.scalar, raw));
        out.append(raw);
      }
    }
  }
  // The hash is taken before it is appended, so it covers the magic and all fields but not itself.
  put_hash(out, sha256(out));
  return out;
}

std::optional<ReplicaIndex> decode_replica_index(std::string_view bytes) {
  // At least 5 + 32 = 37 bytes, which also keeps the subtraction below from wrapping.
  if (bytes.size() < kMagic.size() + 32 || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - 32);
  Hash sum = sha256(body);
  if (std::memcmp(sum.data(), bytes.data() + body.size(), 32) != 0) return std::nullopt;
  try {
    Reader r(body.substr(kMagic.size()));
    ReplicaIndex index;
    index.file_bytes = r.uleb();
    index.file_hash = r.hash();
    index.base_bytes = r.uleb();
    index.summary = read_summary(r);
    // Leftover bytes mean the layout was not the expected one, and the leading chunk cannot be
    // longer than its file.
    if (!r.done() || index.base_bytes > index.file_bytes) return std::nullopt;
    return index;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace qb::crdt
