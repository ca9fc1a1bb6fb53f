// Changes: the unit of history. A change is one actor's atomic group of map operations,
// identified by the SHA-256 of its canonical chunk bytes. This file holds the change's
// in-memory form and its chunk encoding, plus the reader of whole chunk streams (files and
// the payload of sync messages).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/codec.hpp"

namespace qb::crdt {

// Scalar values. Plain C++ types where the meaning is unambiguous; tagged wrappers otherwise.
struct Uint {
  uint64_t value = 0;
  bool operator==(const Uint&) const = default;
};
struct Bytes {
  std::string value;
  bool operator==(const Bytes&) const = default;
};
struct Counter {
  int64_t value = 0;
  bool operator==(const Counter&) const = default;
};
struct Timestamp {
  int64_t value = 0;  // milliseconds since the Unix epoch
  bool operator==(const Timestamp&) const = default;
};
// A value type this library does not know (type codes 10-15), kept verbatim.
struct UnknownScalar {
  uint8_t code = 0;
  std::string bytes;
  bool operator==(const UnknownScalar&) const = default;
};
using Scalar = std::variant<std::monostate, bool, int64_t, Uint, double, std::string, Bytes,
                            Counter, Timestamp, UnknownScalar>;

// Value metadata code and raw bytes of a scalar, and back.
uint64_t encode_scalar(const Scalar& v, std::string& raw);
Scalar decode_scalar(uint64_t meta, std::string_view raw);

enum Action : uint8_t { kMakeMap = 0, kSet = 1, kDelete = 3 };

// An op ID or object ID inside a change: the actor is an index into Change::actors.
// Counter 0 stands for the root map.
struct OpRef {
  uint64_t counter = 0;
  uint32_t actor = 0;
};

struct ChangeOp {
  OpRef obj;
  std::string key;
  uint8_t action = kSet;
  Scalar value;
  std::vector<OpRef> pred;  // in Lamport order
};

struct Change {
  std::vector<std::string> actors;  // [0] the author, then every other actor used, sorted
  uint64_t seq = 0;
  uint64_t start_op = 0;
  int64_t time = 0;
  std::string message;
  std::vector<Hash> deps;  // sorted
  std::string extra;
  std::vector<ChangeOp> ops;  // op k has ID (start_op + k, author)

  std::string bytes;  // the chunk, set by encode_change or by parsing
  Hash hash{};

  uint64_t max_op() const { return start_op + ops.size() - 1; }
};

// Fills change.bytes and change.hash with the canonical change chunk.
void encode_change(Change& change);

// Splits a stream of chunks into changes: document chunks yield every change they hold,
// change chunks (plain or compressed) one each. Throws on anything malformed, and on a change
// chunk that is not exactly what encode_change makes of its contents (a document could not
// hold it: its hash would not survive a save and load).
std::vector<Change> parse_chunks(std::string_view data);

// Chunk framing.
inline constexpr uint8_t kChunkDocument = 0;
inline constexpr uint8_t kChunkChange = 1;
inline constexpr uint8_t kChunkCompressedChange = 2;
std::string make_chunk(uint8_t type, std::string_view content, Hash* hash_out = nullptr);

// Op counters are stored as signed 64-bit numbers (delta columns) in documents, so no op or
// change may count beyond this.
inline constexpr uint64_t kMaxCounter = INT64_MAX;

// Upper bounds that keep hostile input from claiming unbounded work.
inline constexpr size_t kMaxInflated = size_t{256} << 20;
// Rows a block of columns may claim: a few per byte of its (inflated) data, plus a fixed
// allowance. Real documents stay far below; a few bytes of run-length header cannot claim
// billions of rows.
inline size_t row_limit(size_t bytes) { return bytes * 4 + 4096; }

// Decodes the content of a document chunk into its changes, in stored order (implemented in
// document_chunk.cpp).
std::vector<Change> decode_document_chunk(std::string_view content);

}  // namespace qb::crdt

namespace qb::crdt::detail {

// One block of columns: metadata (count, then spec and length pairs) followed later by the
// data. Specs are kept with the compression bit cleared; compressed data is inflated.
class Columns {
 public:
  // Reads the metadata; `allow_deflate` false rejects compressed columns.
  void read_metadata(Reader& r, bool allow_deflate);
  // Takes each column's data from `r`, in metadata order.
  void read_data(Reader& r, size_t& inflate_budget);
  // The data of a column, empty when absent.
  std::string_view get(uint32_t spec) const;
  // Rejects any column whose spec is not in `known`.
  void only(std::initializer_list<uint32_t> known) const;
  // Total bytes of column data after inflation.
  size_t total() const;

 private:
  struct Entry {
    uint32_t spec;
    bool deflated;
    uint64_t length;
    std::string_view data;
    std::string inflated;
  };
  std::vector<Entry> entries_;
};

// Writes a block's metadata and data: non-empty columns in spec order (callers pass them in
// that order), compressing those of at least `deflate_from` bytes when it is non-zero.
void write_columns(std::string& meta, std::string& data,
                   const std::vector<std::pair<uint32_t, std::string>>& columns,
                   size_t deflate_from);

// Value metadata and raw value columns of `rows` rows.
std::vector<Scalar> decode_values(std::string_view meta, std::string_view raw, size_t rows);

}  // namespace qb::crdt::detail
