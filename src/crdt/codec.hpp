// Byte-level building blocks of the document format: LEB128 numbers, a bounds-checked reader,
// the canonical column encoders and their decoders, SHA-256 and raw DEFLATE.
// Every decoder checks lengths against the bytes that remain, and claims that can outgrow them
// (run lengths, inflation) against the input's DecodeBudget, before it allocates.
#pragma once

#include "platform/crypto/hash.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::crdt {

using Hash = Sha256;

// Keys of hash tables come from outside input; a per-process random seed keeps anyone from
// choosing keys that all land in one bucket.
uint64_t hash_seed();
inline uint64_t mix64(uint64_t x) {
  x ^= hash_seed();
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Keyed by the same seed: byte strings from outside input (map keys).
inline uint64_t hash_bytes(std::string_view s) {
  uint64_t h = s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    h = mix64(h ^ w);
  }
  uint64_t tail = 0;
  if (i < s.size()) __builtin_memcpy(&tail, s.data() + i, s.size() - i);
  return mix64(h ^ tail);
}

struct BytesHasher {
  using is_transparent = void;
  using is_avalanching = void;
  size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
};

struct HashHasher {
  using is_avalanching = void;  // mix64 spreads every bit: the flat tables need no mixing of their own
  size_t operator()(const Hash& h) const noexcept {
    uint64_t v;
    __builtin_memcpy(&v, h.data(), sizeof(v));
    return mix64(v);
  }
};

std::string hash_hex(const Hash& h);

void put_uleb(std::string& out, uint64_t v);
void put_sleb(std::string& out, int64_t v);
void put_bytes(std::string& out, std::string_view bytes);  // uLEB length, then the bytes

// Reads from a byte range; every read past its end, and every overlong or oversized LEB,
// throws qb::Error.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  uint8_t byte();
  uint64_t uleb();
  int64_t sleb();
  uint32_t uleb32();
  std::string_view take(uint64_t n);
  std::string_view rest();
  // uLEB length, then that many bytes.
  std::string_view bytes() { return take(uleb()); }
  Hash hash();
  // A uLEB count of items each at least `min_item_bytes` long, checked against the bytes left.
  uint64_t count(size_t min_item_bytes);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Canonical run-length encoder: the exact byte sequence other implementations produce, so
// that change hashes agree. T is uint64_t (uLEB values), int64_t (sLEB) or std::string.
template <typename T>
class RleEncoder {
 public:
  void append(const T& v);
  void append_null();
  // The encoded column; empty when there were no values or only nulls.
  std::string finish();

 private:
  enum class State { empty, leading_nulls, nulls, lone, run, literal };
  void write_value(const T& v);
  void write_run();
  void write_literal(bool with_last);
  void write_nulls();
  std::string out_;
  State state_ = State::empty;
  uint64_t count_ = 0;
  T value_{};
  std::vector<T> literal_;
};

extern template class RleEncoder<uint64_t>;
extern template class RleEncoder<int64_t>;
extern template class RleEncoder<std::string>;

// Differences between successive non-null values, run-length encoded as sLEB.
class DeltaEncoder {
 public:
  void append(int64_t v) {
    rle_.append(static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(base_)));
    base_ = v;
  }
  void append_null() { rle_.append_null(); }
  std::string finish() { return rle_.finish(); }

 private:
  RleEncoder<int64_t> rle_;
  int64_t base_ = 0;
};

// Alternating run lengths, starting with false.
class BoolEncoder {
 public:
  void append(bool v);
  std::string finish();

 private:
  std::string out_;
  bool current_ = false;
  uint64_t count_ = 0;
};

// What one input (a sync message, a file, one call that applies chunks) may decode into. A few
// bytes of run-length header can claim billions of entries and DEFLATE inflates zeros about
// 1,000:1, so every claim is drawn from a DecodeBudget before anything is allocated for it.
struct DecodeLimits {
  // Entries: op rows, predecessors or successors, change rows, dependencies, actors. Each
  // costs up to a few hundred bytes once decoded.
  size_t entries;
  // Bytes: inflated column data and the copies of strings that runs repeat, together (a copy of a
  // literal string is no larger than the column bytes that hold it).
  size_t bytes;
  // Whether each chunk may also claim only in proportion to the bytes it holds (Claims).
  bool per_chunk;
};
// Input from peers: as much as one message frame (64 MiB) decodes to, and about 3 million
// entries, what a full frame of real change chunks holds.
inline constexpr DecodeLimits kPeerInput{size_t{1} << 22, size_t{64} << 20, true};
// Our own saved files: a history of many small alike changes is legitimately dense (runs in
// every column), so no per-chunk ratio, and a document grows message by message past any
// message limit. Decoding a file costs what the document took in memory before it was saved;
// the totals lie beyond what a process could hold (tens of GB decoded) and stop only damaged
// claims.
inline constexpr DecodeLimits kSavedFile{size_t{1} << 26, size_t{4} << 30, false};

class DecodeBudget {
 public:
  explicit DecodeBudget(const DecodeLimits& limits)
      : entries_(limits.entries), bytes_(limits.bytes), per_chunk_(limits.per_chunk) {}

  size_t bytes_left() const { return bytes_; }
  bool per_chunk() const { return per_chunk_; }
  // Takes `n` from what is left. Errors: "too many entries", "decoded data too large".
  void draw_entries(size_t n);
  void draw_bytes(size_t n);

 private:
  size_t entries_;
  size_t bytes_;
  bool per_chunk_;
};

// Reads one value of a column from a Reader: uLEB, sLEB, or a length-prefixed UTF-8 string.
struct ReadUleb {
  uint64_t operator()(Reader& r) const { return r.uleb(); }
};
struct ReadSleb {
  int64_t operator()(Reader& r) const { return r.sleb(); }
};
struct ReadString {
  std::string_view operator()(Reader& r) const;  // Errors: "invalid UTF-8 in a string column"
};

// Reads a run-length column entry by entry: a copy of the cursor goes on from where it was taken.
// An empty (absent) column holds nulls without end.
template <typename T, typename Read>
class RleCursor {
 public:
  enum class Kind : uint8_t { nulls, repeat, literal };

  RleCursor() = default;
  explicit RleCursor(std::string_view data) : r_(data), absent_(data.empty()) {}

  // Whether every run of its bytes has been read (at once for an absent column).
  bool done() const { return left_ == 0 && r_.done(); }
  // Reads the header of the next run; call it where the last run has no entries left.
  void start_run() {
    const int64_t n = r_.sleb();
    if (n > 0) {
      kind_ = Kind::repeat;
      left_ = static_cast<uint64_t>(n);
      value_ = Read{}(r_);
    } else if (n < 0) {
      kind_ = Kind::literal;
      left_ = -static_cast<uint64_t>(n);
    } else {
      kind_ = Kind::nulls;
      left_ = r_.uleb();
    }
  }
  Kind kind() const { return kind_; }
  uint64_t left() const { return left_; }
  const T& value() const { return value_; }  // of a repeat run
  // Uses up `n` entries of a nulls or repeat run (at most left()).
  void take(uint64_t n) { left_ -= n; }

  // The next entry; nothing for a null. Errors: past the column's end, malformed bytes.
  std::optional<T> next() {
    if (absent_) return std::nullopt;
    while (left_ == 0) start_run();
    --left_;
    switch (kind_) {
      case Kind::nulls: return std::nullopt;
      case Kind::repeat: return value_;
      default: return Read{}(r_);
    }
  }
  // Passes over `n` entries.
  void skip(uint64_t n) {
    if (absent_) return;
    while (n > 0) {
      while (left_ == 0) start_run();
      if (kind_ == Kind::literal) {
        Read{}(r_);
        --left_;
        --n;
        continue;
      }
      const uint64_t k = std::min(n, left_);
      left_ -= k;
      n -= k;
    }
  }

 private:
  Reader r_{std::string_view{}};
  bool absent_ = true;
  Kind kind_ = Kind::nulls;
  uint64_t left_ = 0;
  T value_{};
};

using UlebCursor = RleCursor<uint64_t, ReadUleb>;
using StringCursor = RleCursor<std::string_view, ReadString>;

// A delta column read entry by entry: each entry the running sum of the differences so far.
class DeltaCursor {
 public:
  DeltaCursor() = default;
  explicit DeltaCursor(std::string_view data) : c_(data) {}
  bool done() const { return c_.done(); }
  std::optional<int64_t> next() {
    auto d = c_.next();
    if (!d) return std::nullopt;
    base_ += static_cast<uint64_t>(*d);
    return static_cast<int64_t>(base_);
  }
  void skip(uint64_t n) {
    for (; n > 0; --n) next();
  }

 private:
  RleCursor<int64_t, ReadSleb> c_;
  uint64_t base_ = 0;
};

// A column decoded into a plain array: each entry's value (a default one for a null) and whether
// it is null. The form for the hundreds of thousands of op rows of a document, at a fraction of
// the memory of optional entries.
template <typename T>
struct PlainColumn {
  std::vector<T> values;
  std::vector<bool> nulls;

  size_t size() const { return values.size(); }
  bool null(size_t i) const { return nulls[i]; }
  std::optional<T> at(size_t i) const { return nulls[i] ? std::nullopt : std::optional<T>(values[i]); }
};

// Column decoders. `rows` is the number of entries the column must hold, a count already drawn
// from the input's DecodeBudget (the plain decoders allocate for it at once); an empty (absent)
// column holds only nulls (false for booleans). More or fewer entries than `rows` is an error.
PlainColumn<uint64_t> decode_uleb_plain(std::string_view data, size_t rows);
PlainColumn<int64_t> decode_delta_plain(std::string_view data, size_t rows);
// The strings as views of `data` (a run's string seen in every row it covers). A copy of every
// string takes the bytes of the column's literal strings, no more than the column holds, and the
// string of each run once for every row it covers: those run bytes, which a few column bytes can
// make billions of, are refused beyond `max_bytes` ("strings too large") before anything is made
// for them, and `run_bytes` (when given) is set to them. Every string is checked to be UTF-8.
PlainColumn<std::string_view> decode_string_views(std::string_view data, size_t rows, size_t max_bytes,
                                                  size_t* run_bytes = nullptr);
std::vector<std::optional<uint64_t>> decode_uleb_column(std::string_view data, size_t rows);
std::vector<std::optional<int64_t>> decode_delta_column(std::string_view data, size_t rows);
// The same as copies; run bytes as decode_string_views counts them.
std::vector<std::optional<std::string>> decode_string_column(std::string_view data, size_t rows,
                                                             size_t max_bytes, size_t* run_bytes = nullptr);
std::vector<bool> decode_bool_column(std::string_view data, size_t rows);
// The number of entries of a uLEB run-length column; more than `limit` fails with `too_many`.
size_t count_uleb_column(std::string_view data, size_t limit, const char* too_many);
// The number of entries of a column of the format's type `type` (spec & 7: group, actor, uLEB,
// delta, boolean, string or value metadata; raw value bytes count none), walked without
// decoding its values; more than `limit` fails with "column has more entries than rows".
size_t count_column_entries(uint32_t type, std::string_view data, size_t limit);
// The sum of a group column's counts (the rows its grouped columns hold); a sum above `limit`
// fails with `too_many`, so a hostile count cannot make the grouped columns unbounded.
size_t group_total(const std::vector<std::optional<uint64_t>>& groups, size_t limit, const char* too_many);
size_t group_total(const PlainColumn<uint64_t>& groups, size_t limit, const char* too_many);

// Raw DEFLATE (no zlib header).
std::string deflate_raw(std::string_view data);
// Inflates at most `limit` bytes; more fails with "decoded data too large" before it is
// kept.
std::string inflate_raw(std::string_view data, size_t limit);

}  // namespace qb::crdt
