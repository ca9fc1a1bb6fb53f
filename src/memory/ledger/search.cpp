// The local search tables: episode embeddings and the full-text index.
#include <algorithm>
#include <bit>
#include <cstring>

#include "memory/ledger/ledger.hpp"
#include "memory/ledger/vector_cache.hpp"
#include "memory/letters.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/sqlite/fts5_rank.hpp"
#include "platform/sqlite/vfs.hpp"

namespace qb::memory::ledger {

using sqlite::Blob;
using sqlite::Stmt;

std::vector<unsigned char> encode_vector(const std::vector<float>& v) {
  std::vector<unsigned char> out(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> decode_vector(const unsigned char* data, size_t size) {
  std::vector<float> out(size / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= uint32_t{data[i * 4 + static_cast<size_t>(b)]} << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

void store_vector(Ledger& ledger, const Episode& episode, const std::vector<float>& embedding) {
  auto& db = ledger.db();
  // One change: a vector without its full-text row would hide the episode from word search for
  // good, since the back-fill only looks for missing vectors.
  sqlite::Transaction tx(db, sqlite::TxMode::write);
  db.execute("INSERT OR REPLACE INTO vectors (uuid, vec) VALUES (?1, ?2)", {episode.uuid, Blob(encode_vector(embedding))});
  db.execute("DELETE FROM episodes_fts WHERE uuid = ?1", {episode.uuid});
  db.execute("INSERT INTO episodes_fts (uuid, text) VALUES (?1, ?2)", {episode.uuid, text::why_instead_text(episode)});
  tx.commit();
}

std::vector<std::pair<std::string, std::vector<float>>> all_vectors(Ledger& ledger) {
  return sqlite::query_rows(ledger.db(), "SELECT uuid, vec FROM vectors", {}, [](const Stmt& st) {
    std::string uuid = st.text(0);
    Blob b = st.blob(1);
    return std::pair(std::move(uuid), decode_vector(b.data(), b.size()));
  });
}

namespace {
// Whether the episodes' uuid index holds a uuid that `holds` lacks. Both go in ascending byte
// order (as string_view compares): `holds` is asked each uuid in turn and steps its own list
// forward, one step per entry instead of a lookup for every episode.
template <typename Holds>
bool some_episode_outside(Ledger& ledger, Holds&& holds) {
  Stmt episodes(ledger.db(), "SELECT uuid FROM episodes WHERE uuid IS NOT NULL ORDER BY uuid");
  while (episodes.step())
    if (!holds(episodes.text_view(0))) return true;
  return false;
}
}  // namespace

bool every_episode_has_vector_on_record(Ledger& ledger) {
  return sqlite::query_one(ledger.db(),
                           "SELECT EXISTS (SELECT 1 FROM meta WHERE k = 'episodes_without_vector_kept') AND NOT EXISTS "
                           "(SELECT 1 FROM episodes_without_vector)",
                           {}, sqlite::first_int64) != 0;
}

bool has_episodes_without_vector(Ledger& ledger) {
  if (every_episode_has_vector_on_record(ledger)) return false;
  Stmt vectors(ledger.db(), "SELECT uuid FROM vectors WHERE uuid IS NOT NULL ORDER BY uuid");
  bool more = vectors.step();
  return some_episode_outside(ledger, [&](std::string_view uuid) {
    while (more && vectors.text_view(0) < uuid) more = vectors.step();
    return more && vectors.text_view(0) == uuid;
  });
}

bool has_episodes_outside(Ledger& ledger, std::span<const std::string> uuids) {
  auto next = uuids.begin();
  return some_episode_outside(ledger, [&](std::string_view uuid) {
    while (next != uuids.end() && std::string_view(*next) < uuid) ++next;
    return next != uuids.end() && std::string_view(*next) == uuid;
  });
}

VectorTable vector_table(Ledger& ledger) { return VectorTableReader(ledger).read(); }

VectorTableReader::VectorTableReader(Ledger& ledger) : ledger_(ledger) {
  if (!ledger.db().in_transaction()) snapshot_.emplace(ledger.db(), sqlite::TxMode::read);
  version_ = vectors_version(ledger);
  appended_ = vectors_appended(ledger);
  cache_path_ = vector_cache_path(ledger);
  if (version_ && cache_path_) {
    // The usual case: the file made from this very table, mapped while the caller reads on.
    making_.spawn([this] {
      if (std::optional<VectorCache> file = read_vector_cache(*cache_path_, *version_))
        cached_ = std::make_unique<VectorCache>(std::move(*file));
    });
    return;
  }
  make_block();
}

void VectorTableReader::make_block() {
  // One block for every row, sized from the row count and the first row (and doubled in read
  // if the rows turn out longer).
  counted_ = true;
  count_ = static_cast<size_t>(Stmt(ledger_.db(), "SELECT count(*) FROM vectors").one_int64());
  const size_t width = static_cast<size_t>(
      sqlite::query_optional(ledger_.db(), "SELECT length(vec) / 4 FROM vectors LIMIT 1", {}, sqlite::first_int64).value_or(0));
  if (count_ * width == 0) return;
  making_.spawn([this, bytes = count_ * width * sizeof(float)] {
    block_ = std::make_unique<PopulatedMemory>(bytes);
    // The index of the rows too: its fresh pages are touched here, not one fault at a time in read().
    read_.resize(count_);
    read_.clear();
    table_.uuids.resize(count_);
    table_.uuids.clear();
    table_.rows.resize(count_);
    table_.rows.clear();
  });
}

std::optional<VectorTable> VectorTableReader::with_appended_rows(const VectorCache& file) {
  if (file.source.appended > appended_) return std::nullopt;
  // With the mark unchanged the table's rows are the file's and the appended ones: each of those
  // got a rowid above every row before it, so above the file's last.
  const std::uint64_t expected = appended_ - file.source.appended;
  std::vector<std::pair<std::string, std::vector<float>>> added;
  std::int64_t last_rowid = file.source.last_rowid;
  bool too_many = false;
  sqlite::for_each_row(ledger_.db(), "SELECT rowid, uuid, vec FROM vectors WHERE rowid > ?1 ORDER BY rowid",
                       {file.source.last_rowid}, [&](const Stmt& st) {
                         if (added.size() >= expected) {
                           too_many = true;
                           return;
                         }
                         std::span<const unsigned char> b = st.blob_view(2);
                         last_rowid = st.int64(0);
                         added.emplace_back(st.text(1), decode_vector(b.data(), b.size()));
                       });
  // Fewer or more rows than appends (the rowids renumbered, by a VACUUM): the file cannot tell
  // which of its rows are still there.
  if (too_many || added.size() != expected) return std::nullopt;
  const size_t added_count = added.size();
  std::optional<VectorTable> table = with_added_rows(file.table, std::move(added));
  if (!table) return std::nullopt;
  // Made again once the added rows are a good part of the table: until then the few rows cost
  // less to read at each digest than the whole file to write.
  if (added_count * kRowsPerAddedRowForAFile > file.table.uuids.size()) {
    try {
      write_vector_cache(*cache_path_, VectorFileSource{*version_, appended_, last_rowid}, *table);
    } catch (const std::exception&) {
      // The next reader merges the same rows again.
    }
  }
  return table;
}

// Waits for a block still being made (its error dropped with it).
VectorTableReader::~VectorTableReader() = default;

std::optional<VectorTable> VectorTableReader::whole_file() {
  if (!cached_ || cached_->source.appended != appended_) return std::nullopt;
  std::unique_ptr<VectorCache> file = std::move(cached_);
  return std::move(file->table);
}

std::optional<VectorTable> VectorTableReader::read_from_file_alone() {
  if (snapshot_) return std::nullopt;  // its end is a statement
  making_.wait();
  return whole_file();
}

VectorTable VectorTableReader::read() {
  making_.wait();
  if (std::optional<VectorTable> table = whole_file()) {
    if (snapshot_) snapshot_->commit();
    return std::move(*table);
  }
  if (cached_) {
    std::unique_ptr<VectorCache> file = std::move(cached_);
    if (std::optional<VectorTable> table = with_appended_rows(*file)) {
      if (snapshot_) snapshot_->commit();
      return std::move(*table);
    }
    // Not only appends since the file was made (a count that does not add up): read it all.
  }
  if (!counted_) {
    make_block();
    making_.wait();
  }
  std::unique_ptr<PopulatedMemory> block = std::move(block_);
  size_t capacity = block ? block->size() / sizeof(float) : 0, used = 0;  // in floats
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> read = std::move(read_);
  read.reserve(count_);
  sqlite::ReadAhead ahead(ledger_.db());  // one pass in storage order
  sqlite::for_each_row(ledger_.db(), "SELECT uuid, vec FROM vectors", {}, [&](const Stmt& st) {
    // Read in place: a copy of each row first cost an allocation and a second pass over every byte.
    std::span<const unsigned char> b = st.blob_view(1);
    size_t n = b.size() / 4;
    if (used + n > capacity) {
      size_t wanted = std::max({used + n, capacity * 2, std::max(count_, read.size() + 1) * std::max<size_t>(n, 1)});
      auto bigger = std::make_unique<PopulatedMemory>(wanted * sizeof(float));
      if (used) std::memcpy(bigger->data(), block->data(), used * sizeof(float));
      block = std::move(bigger);
      capacity = wanted;
    }
    float* at = reinterpret_cast<float*>(block->data()) + used;
    if constexpr (std::endian::native == std::endian::little) {
      if (n) std::memcpy(at, b.data(), n * sizeof(float));
    } else {
      std::vector<float> v = decode_vector(b.data(), b.size());
      std::copy(v.begin(), v.end(), at);
    }
    read.emplace_back(st.text(0), std::pair(used, n));
    used += n;
  });
  std::sort(read.begin(), read.end());
  VectorTable table = std::move(table_);
  table.uuids.reserve(read.size());
  table.rows.reserve(read.size());
  const float* base = block ? reinterpret_cast<const float*>(block->data()) : nullptr;
  for (auto& [uuid, at] : read) {
    table.uuids.push_back(std::move(uuid));
    table.rows.emplace_back(base + at.first, at.second);
  }
  table.floats = std::move(block);
  if (version_ && cache_path_) {
    try {
      table.coarse = std::make_shared<const core::embed::CoarseRows>(table.rows);
      const auto last_rowid =
          sqlite::query_optional(ledger_.db(), "SELECT coalesce(max(rowid), 0) FROM vectors", {}, sqlite::first_int64)
              .value_or(0);
      write_vector_cache(*cache_path_, VectorFileSource{*version_, appended_, last_rowid}, table);
    } catch (const std::exception&) {
      // Without the file the next reader reads the table from SQLite too, as this one did.
    }
  }
  if (snapshot_) snapshot_->commit();
  return table;
}

std::optional<size_t> VectorTable::find(std::string_view uuid) const {
  auto it = std::lower_bound(uuids.begin(), uuids.end(), uuid);
  if (it == uuids.end() || *it != uuid) return std::nullopt;
  return static_cast<size_t>(it - uuids.begin());
}

std::string fts_query(std::string_view query, std::string_view joiner) {
  // Terms hold only letters, numbers and "_", so a quoted term needs no escaping and nothing in
  // the query text can act as an FTS operator.
  std::string out;
  for (std::string_view term : runs_of(query, [](char32_t c) { return c == '_' || is_alphanumeric(c); })) {
    if (term.size() < 2) continue;
    if (!out.empty()) out += joiner;
    out += '"';
    out += term;
    out += '"';
  }
  return out;
}

namespace {
// The uuids of the full-text rows `rows`, in order (rows gone meanwhile left out).
std::vector<std::string> fts_uuids(Ledger& ledger, const std::vector<int64_t>& rows) {
  std::vector<std::string> uuids;
  uuids.reserve(rows.size());
  for (int64_t row : rows)
    if (auto uuid = sqlite::query_optional(ledger.db(), "SELECT uuid FROM episodes_fts WHERE rowid = ?1", {row},
                                           sqlite::first_text))
      uuids.push_back(std::move(*uuid));
  return uuids;
}
}  // namespace

std::vector<std::string> fts_match(Ledger& ledger, std::string_view query, std::string_view joiner, int64_t limit) {
  std::string expr = fts_query(query, joiner);
  if (expr.empty()) return {};
  // The ranking reads only row numbers: a column of the content table, selected here, would be
  // looked up for every matching row before the sort, where a common word matches nearly all.
  // Equal scores keep the order the rows were matched in (storage order) either way. The rank
  // is bm25's, with the rows' sizes read in one pass when most rows match (see open_ledger).
  return fts_uuids(ledger, sqlite::query_rows(ledger.db(),
                                              "SELECT rowid FROM episodes_fts WHERE episodes_fts MATCH ?1 ORDER BY "
                                              "episodes_rank(episodes_fts) LIMIT ?2",
                                              {expr, limit}, sqlite::first_int64));
}

WordMatches fts_best_matches(Ledger& ledger, std::string_view query, int64_t limit) {
  std::string expr = fts_query(query, " OR ");
  if (expr.empty()) return {};
  std::optional<sqlite::Bm25BestRows> best =
      sqlite::bm25_best_rows(ledger.db(), "episodes_fts", "episodes_rank", expr, limit);
  if (!best) return {fts_match(ledger, query, " OR ", limit), fts_match(ledger, query, " AND ", limit)};
  return {fts_uuids(ledger, best->any), fts_uuids(ledger, best->all)};
}

}  // namespace qb::memory::ledger
