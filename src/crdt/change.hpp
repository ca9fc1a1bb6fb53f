// Changes: the unit of history. A change is one actor's atomic group of map operations,
// identified by the SHA-256 of its canonical chunk bytes. This file holds the change's
// in-memory form and its chunk encoding, plus the reader of whole chunk streams (files and
// the payload of sync messages).
#pragma once

#include <cstdint>
#include <optional>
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
// change chunks (plain or compressed) one each. The stream is one input under `limits`.
// Throws on anything malformed, on a change chunk that is not exactly what encode_change makes
// of its contents (a document could not hold it: its hash would not survive a save and load),
// and on claims beyond the limits.
std::vector<Change> parse_chunks(std::string_view data, const DecodeLimits& limits = kPeerInput);

// Chunk framing.
inline constexpr uint8_t kChunkDocument = 0;
inline constexpr uint8_t kChunkChange = 1;
inline constexpr uint8_t kChunkCompressedChange = 2;
std::string make_chunk(uint8_t type, std::string_view content, Hash* hash_out = nullptr);
// The ends of the whole chunks `data` starts with, in order, up to the first that is cut off or
// not framed as a chunk (their checksums and contents not checked).
std::vector<size_t> chunk_ends(std::string_view data);
// The document chunk `data` starts with: its content and the bytes the whole chunk takes (the
// checksum not checked); nothing when `data` starts with anything else or ends inside it.
struct LeadingChunk {
  std::string_view content;
  size_t size = 0;
};
std::optional<LeadingChunk> leading_document_chunk(std::string_view data);

// Op counters are stored as signed 64-bit numbers (delta columns) in documents, so no op or
// change may count beyond this.
inline constexpr uint64_t kMaxCounter = INT64_MAX;

// Decodes the content of a document chunk into its changes, in stored order (implemented in
// document_chunk.cpp).
std::vector<Change> decode_document_chunk(std::string_view content, DecodeBudget& budget);

}  // namespace qb::crdt

namespace qb::crdt::detail {

// Column specs (id << 4 | type). Op columns: those of a change and a document chunk alike, then
// the predecessors a change names and the op ids and successors a document chunk stores.
enum OpColumn : uint32_t {
  kObjActor = 1,
  kObjCtr = 2,
  kKeyActor = 17,
  kKeyCtr = 19,
  kKeyStr = 21,
  kIdActor = 33,
  kIdCtr = 35,
  kInsert = 52,
  kAction = 66,
  kValMeta = 86,
  kValRaw = 87,
  kPredGroup = 112,
  kPredActor = 113,
  kPredCtr = 115,
  kSuccGroup = 128,
  kSuccActor = 129,
  kSuccCtr = 131,
  kExpand = 148,
  kMarkName = 165,
};
// The change columns of a document chunk.
enum ChangeColumn : uint32_t {
  kChActor = 1,
  kChSeq = 3,
  kChMaxOp = 19,
  kChTime = 35,
  kChMessage = 53,
  kChDepsGroup = 64,
  kChDepsIndex = 67,
  kChExtraMeta = 86,
  kChExtraRaw = 87,
};

// One block of columns: metadata (count, then spec and length pairs) followed later by the
// data. Specs are kept with the compression bit cleared; compressed data is inflated.
class Columns {
 public:
  // Reads the metadata; `allow_deflate` false rejects compressed columns.
  void read_metadata(Reader& r, bool allow_deflate);
  // Takes each column's data from `r`, in metadata order, inflating from `budget`.
  void read_data(Reader& r, DecodeBudget& budget);
  // The data of a column, empty when absent.
  std::string_view get(uint32_t spec) const;
  // Rejects any column whose spec is not in `known`.
  void only(std::initializer_list<uint32_t> known) const;
  // The column bytes that pay for the block's claims (Claims): inflated bytes count for at
  // most kInflateCredit times their compressed size.
  size_t present() const;
  // Checks that every present column of the block's rows (all but raw value bytes and the
  // columns grouped under a group column) holds `rows` entries, walking their runs, so that a
  // row count the columns do not bear out is refused before anything is allocated for it.
  // Errors: "column has more entries than rows", "column has fewer entries than rows".
  void check_rows(size_t rows) const;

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

// What one chunk may claim for the column bytes it holds. Every row and grouped entry costs a
// few hundred bytes once decoded, whereas a run-length header of a few bytes can claim billions
// and zero padding deflates about 1,000:1; so a chunk gets entries and the bytes its string
// runs repeat in proportion to its column bytes, and the input's DecodeBudget caps the sum over
// all its chunks. The densest real change-by-change history (one column byte varying per op)
// holds about 4.7 entries per column byte; real documents inflate about 10:1. Claims are counted
// before the columns that hold them are decoded. Without per-chunk limits (saved files) only
// the budget bounds them.
class Claims {
 public:
  static constexpr size_t kEntriesPerByte = 8;
  static constexpr size_t kEntryAllowance = 256;
  static constexpr size_t kStringBytesPerByte = 16;
  static constexpr size_t kStringAllowance = 64 << 10;
  static constexpr size_t kInflateCredit = 64;

  Claims(size_t present, DecodeBudget& budget);
  // The entries of a uLEB run-length column that sets a row count. Errors: `too_many` beyond
  // the chunk's share, "too many entries" beyond the input's.
  size_t rows(std::string_view column, const char* too_many);
  // The entries the grouped columns of `groups` hold; errors as rows().
  size_t grouped(const std::vector<std::optional<uint64_t>>& groups, const char* too_many);
  size_t grouped(const PlainColumn<uint64_t>& groups, const char* too_many);
  // A string column of `rows` rows. The bytes its runs repeat are drawn from the chunk's share
  // and the input's (decode_string_views); literal strings are paid for by the column bytes
  // that hold them, already counted. Errors: "strings too large" beyond either share.
  std::vector<std::optional<std::string>> strings(std::string_view column, size_t rows);
  // The same as views of the column's bytes, the claim drawn as for copies of them all.
  PlainColumn<std::string_view> string_views(std::string_view column, size_t rows);

 private:
  // Takes `n` entries from the chunk's share and the input's.
  size_t draw(size_t n);

  size_t entries_;
  size_t string_bytes_;
  DecodeBudget& budget_;
};

// Writes a block's metadata and data: non-empty columns in spec order (callers pass them in
// that order), compressing those of at least `deflate_from` bytes when it is non-zero.
void write_columns(std::string& meta, std::string& data,
                   const std::vector<std::pair<uint32_t, std::string>>& columns,
                   size_t deflate_from);

// Where each of `rows` values lies in the raw value column: its metadata ((length << 4) | type
// code) and where its bytes start. Errors: "missing value metadata", a value past the column's
// end, "value column longer than its metadata".
struct ValueSlices {
  std::vector<uint64_t> meta;
  std::vector<size_t> at;
};
ValueSlices slice_values(std::string_view meta, std::string_view raw, size_t rows);
// Value metadata and raw value columns of `rows` rows, each value decoded.
std::vector<Scalar> decode_values(std::string_view meta, std::string_view raw, size_t rows);

}  // namespace qb::crdt::detail
