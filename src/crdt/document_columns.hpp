// The columns of a document chunk, read two ways. Loading decodes them into plain arrays (one
// entry per change row and per op row, strings and values left in the chunk's bytes) and checks
// every row. An opened document of our own saved file reads them in place instead (SavedMaps): one
// walk over the op rows notes where each map's rows lie and a place to read from every so many
// rows, and each map is read from the nearest noted place when it is first needed; what the walk
// keeps is a small fraction of the rows' size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "crdt/change.hpp"
#include "crdt/codec.hpp"

namespace qb::crdt {

// What a document chunk holds besides its op rows: actors, heads, the change rows, and the column
// data (a compressed column inflated) that views point into. Built in place and never moved.
struct DocumentChunk {
  // An op id or object id: actor as an index into `actors`; counter 0 for the root.
  struct Id {
    uint64_t counter = 0;
    uint32_t actor = 0;
    bool operator==(const Id&) const = default;
  };

  std::vector<std::string> actors;  // sorted by bytes
  std::vector<Hash> heads;          // as stored
  std::vector<uint64_t> head_rows;  // the change row of each head; empty when not stored

  // Change rows, in stored order (each after its dependencies).
  struct ChangeRow {
    uint32_t actor = 0;
    uint64_t seq = 0;
    uint64_t max_op = 0;
    int64_t time = 0;
    std::string message;
    std::string extra;
    std::vector<uint32_t> deps;  // earlier rows
  };
  std::vector<ChangeRow> changes;

  detail::Columns change_columns, op_columns;

  DocumentChunk() = default;
  DocumentChunk(const DocumentChunk&) = delete;
  DocumentChunk& operator=(const DocumentChunk&) = delete;
};

// The op rows in plain arrays, in stored order: by object (the root first, then in Lamport order),
// then key, then op id. Every row is a map op (make map or set); deletes are only named as
// successors.
struct DocumentColumns : DocumentChunk {
  std::vector<Id> id;
  std::vector<Id> obj;
  std::vector<std::string_view> key;
  std::vector<uint8_t> action;
  std::vector<uint64_t> value_meta;  // (length << 4) | type code
  std::vector<size_t> value_at;      // where the value's bytes start in `values`
  std::vector<uint32_t> succ_count;  // successors of each row, in turn, in `succ`
  std::vector<Id> succ;
  std::string_view values;

  size_t ops() const { return id.size(); }
  // The value of op row `row`. Errors: bytes that are no value of their type.
  Scalar value(size_t row) const;
};

// Decodes the content of a document chunk, which must outlive the result, under `budget`: every
// column and row is checked as loading needs it (counts, actor indexes, map ops only, dependencies
// on earlier rows), the values only as far as their lengths go (DocumentColumns::value decodes
// each). Throws qb::Error on anything malformed.
std::unique_ptr<DocumentColumns> decode_document_columns(std::string_view content, DecodeBudget& budget);

// The maps of a document chunk read in place, for a chunk this program saved: its columns are
// read as far as a walk needs them (each entry's bytes, not every value's meaning) and a damaged
// one fails the walk, but the rows are not checked the way loading checks them.
class SavedMaps {
 public:
  using Id = DocumentChunk::Id;
  // One op row: its successors follow it in the column of successors.
  struct Row {
    Id id;
    Id obj;
    std::string_view key;
    uint8_t action = 0;
    Scalar value;
  };

  // Walks the op rows of the document chunk `content`, which must outlive it. Errors: malformed
  // columns, a map whose rows are not all in one place, maps not in Lamport order.
  explicit SavedMaps(std::string_view content);
  ~SavedMaps();
  SavedMaps(const SavedMaps&) = delete;
  SavedMaps& operator=(const SavedMaps&) = delete;

  const DocumentChunk& chunk() const { return chunk_; }
  // The rows of map `obj` ([first, end)); nothing for a map without rows.
  std::optional<std::pair<uint32_t, uint32_t>> rows_of(const Id& obj) const;
  // The row of the op that made the map `obj`; nothing for a map the chunk does not hold.
  std::optional<uint32_t> made_at(const Id& obj) const;
  // Calls `f` with every map of the chunk: the root, then each map an op made.
  void for_each_map(const std::function<void(const Id&)>& f) const;
  // Reads rows [first, end): `on_row(row, successors)` for each.
  void read(uint32_t first, uint32_t end,
            const std::function<void(const Row&, const std::vector<Id>&)>& on_row) const;

 private:
  struct IdHash {
    using is_avalanching = void;
    size_t operator()(const Id& id) const noexcept { return mix64(id.counter ^ mix64(id.actor)); }
  };
  class Cursor;

  DocumentChunk chunk_;
  uint32_t rows_ = 0;
  std::vector<Cursor> marks_;                  // a cursor at every kMarkEvery-th row
  std::vector<std::pair<Id, uint32_t>> maps_;  // each map with rows and its first row, in row order
  boost::unordered_flat_map<Id, uint32_t, IdHash> made_;
};

}  // namespace qb::crdt
