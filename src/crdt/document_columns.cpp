/*
 * Turns the columns of a document chunk into change rows and op rows, in one of two ways that
 * share their first steps: read the actors, heads and columns, count the rows they claim, then
 * decode the changes. decode_document_columns expands the op columns into parallel arrays with one
 * entry per row. SavedMaps instead walks the op columns row by row once, checking them, and keeps
 * an index: where each object's rows begin, which rows make maps, and a copy of the cursor at
 * regular intervals. Its read() later resumes from such a copy, so a single map can be decoded
 * without holding the others.
 */
#include "crdt/document_columns.hpp"

#include <algorithm>

#include "platform/error.hpp"

namespace qb::crdt {

namespace {

using namespace detail;  // the column specs

const char* const kTooMany = "too many entries for the size of the document";
const char* const kOnlyMaps = "unsupported operation: only map operations are supported";

// The comparison uses all 64 bits before the cast, so a large number cannot wrap into a valid
// index: with 3 actors, 2 passes, while 3 and 4294967297 (which would narrow to 1) fail.
uint32_t checked_index(bool null, uint64_t v, size_t size) {
  if (null || v >= size) fail("actor index out of range");
  return static_cast<uint32_t>(v);
}

// A column that must hold nulls only in every row, read as optional entries only when it is
// there at all: documents of map ops never have it.
template <typename Decode>
auto if_present(std::string_view column, size_t rows, Decode decode) {
  // An absent column is decoded as zero rows, so callers must test the result for empty before
  // indexing it by row.
  return decode(column, column.empty() ? 0 : rows);
}

// Reads a document chunk's actors, heads and columns (a compressed one inflated) into `d`.
// Returns the claims its rows draw on.
detail::Claims read_columns(std::string_view content, DecodeBudget& budget, DocumentChunk& d) {
  // The calls below follow the layout of the chunk and all move this one reader, so their order is
  // fixed: actors, heads, metadata of both column sets, then the data of both.
  Reader r(content);
  uint64_t nactors = r.count(1);
  budget.draw_entries(nactors);
  for (uint64_t i = 0; i < nactors; ++i) {
    d.actors.emplace_back(r.bytes());
    // Strictly ascending, so a repeated actor is refused too. Comparing ids by actor index, as
    // lamport_less does, relies on this order.
    if (i > 0 && !(d.actors[i - 1] < d.actors[i])) fail("actors not sorted");
  }
  uint64_t nheads = r.count(32);
  for (uint64_t i = 0; i < nheads; ++i) d.heads.push_back(r.hash());

  detail::Columns& ccols = d.change_columns;
  detail::Columns& ocols = d.op_columns;
  ccols.read_metadata(r, true);
  ocols.read_metadata(r, true);
  ccols.read_data(r, budget);
  ocols.read_data(r, budget);
  if (!r.done()) {
    // The head rows are optional: a chunk that ends after its column data leaves head_rows empty,
    // otherwise there is one number per head.
    for (uint64_t i = 0; i < nheads; ++i) d.head_rows.push_back(r.uleb());
    if (!r.done()) fail("trailing bytes after the document");
  }
  ccols.only({kChActor, kChSeq, kChMaxOp, kChTime, kChMessage, kChDepsGroup, kChDepsIndex,
              kChExtraMeta, kChExtraRaw});
  ocols.only({kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStr, kIdActor, kIdCtr, kInsert,
              kAction, kValMeta, kValRaw, kSuccGroup, kSuccActor, kSuccCtr, kExpand,
              kMarkName});
  return detail::Claims(ccols.present() + ocols.present(), budget);
}

// How many rows a chunk claims, every one counted against its claims before any column that holds
// them is decoded.
struct RowCounts {
  size_t changes = 0;
  std::vector<std::optional<uint64_t>> deps_group;
  // Sum of deps_group: the number of entries to decode from the dependency index column.
  size_t deps = 0;
  size_t ops = 0;
  PlainColumn<uint64_t> succ_group;
  size_t succ = 0;
};

// `with_successors` false leaves the successors uncounted (`succ_group` empty): the walk over a
// saved chunk reads them as it goes.
RowCounts count_rows(const DocumentChunk& d, detail::Claims& claims, bool with_successors = true) {
  // The actor columns set the number of changes and of ops; the other columns are then checked
  // against those counts.
  RowCounts n;
  n.changes = claims.rows(d.change_columns.get(kChActor), kTooMany);
  d.change_columns.check_rows(n.changes);
  n.ops = claims.rows(d.op_columns.get(kIdActor), kTooMany);
  d.op_columns.check_rows(n.ops);
  // Columns every row needs: without them the rows are refused (with the error decoding them
  // would give first), so nothing is made for them.
  if (n.changes > 0) {
    if (d.change_columns.get(kChExtraMeta).empty()) fail("missing value metadata");
    if (d.change_columns.get(kChSeq).empty()) fail("invalid seq");
    if (d.change_columns.get(kChMaxOp).empty()) fail("invalid max op");
  }
  if (n.ops > 0) {
    if (d.op_columns.get(kValMeta).empty()) fail("missing value metadata");
    if (d.op_columns.get(kIdCtr).empty()) fail("invalid op id");
    if (d.op_columns.get(kKeyStr).empty()) fail("{}", kOnlyMaps);
  }
  n.deps_group = decode_uleb_column(d.change_columns.get(kChDepsGroup), n.changes);
  n.deps = claims.grouped(n.deps_group, kTooMany);
  if (!with_successors) return n;
  n.succ_group = decode_uleb_plain(d.op_columns.get(kSuccGroup), n.ops);
  n.succ = claims.grouped(n.succ_group, kTooMany);
  return n;
}

// Decodes the change rows into `d`, with their messages `messages`.
void decode_changes(DocumentChunk& d, const RowCounts& n, std::vector<std::optional<std::string>> messages) {
  const detail::Columns& ccols = d.change_columns;
  auto ch_actor = decode_uleb_column(ccols.get(kChActor), n.changes);
  auto ch_seq = decode_delta_column(ccols.get(kChSeq), n.changes);
  auto ch_max = decode_delta_column(ccols.get(kChMaxOp), n.changes);
  auto ch_time = decode_delta_column(ccols.get(kChTime), n.changes);
  auto ch_extra = detail::decode_values(ccols.get(kChExtraMeta), ccols.get(kChExtraRaw), n.changes);
  auto ch_deps = decode_delta_column(ccols.get(kChDepsIndex), n.deps);

  d.changes.reserve(n.changes);
  // Runs on across the changes, because the dependencies of all rows lie end to end in one column.
  // With group sizes 0, 1 and 2, row 1 takes entry 0 and row 2 takes entries 1 and 2.
  size_t dep = 0;
  for (size_t row = 0; row < n.changes; ++row) {
    DocumentChunk::ChangeRow c;
    // The 0 is a mere filler: for a null actor the first argument already makes the check fail.
    c.actor = checked_index(!ch_actor[row], ch_actor[row].value_or(0), d.actors.size());
    if (!ch_seq[row]) fail("invalid seq");
    if (!ch_max[row] || *ch_max[row] < 0) fail("invalid max op");
    c.seq = static_cast<uint64_t>(*ch_seq[row]);
    c.max_op = static_cast<uint64_t>(*ch_max[row]);
    c.time = ch_time[row].value_or(0);
    c.message = std::move(messages[row]).value_or("");
    // Bytes are kept as the extra data, the variant's first alternative leaves it empty, and other
    // kinds of value are refused.
    if (auto* b = std::get_if<Bytes>(&ch_extra[row])) {
      c.extra = std::move(b->value);
    } else if (ch_extra[row].index() != 0) {
      fail("invalid extra bytes");
    }
    const uint64_t k = n.deps_group[row].value_or(0);
    for (uint64_t j = 0; j < k; ++j, ++dep) {
      // A dependency must be an earlier row, so row 0 can have none and cycles cannot occur.
      // decode_document_chunk needs this: it rebuilds the changes in row order and takes the hash
      // of each dependency from those already done.
      if (!ch_deps[dep] || *ch_deps[dep] < 0 || static_cast<uint64_t>(*ch_deps[dep]) >= row)
        fail("invalid dependency");
      c.deps.push_back(static_cast<uint32_t>(*ch_deps[dep]));
    }
    d.changes.push_back(std::move(c));
  }
}

}  // namespace

// Decodes one row's value on request. The metadata holds the byte length above its low four bits:
// 53 is 3 * 16 + 5, so three bytes are taken from value_at[row] on.
Scalar DocumentColumns::value(size_t row) const {
  return decode_scalar(value_meta[row], values.substr(value_at[row], value_meta[row] >> 4));
}

std::unique_ptr<DocumentColumns> decode_document_columns(std::string_view content, DecodeBudget& budget) {
  auto out = std::make_unique<DocumentColumns>();
  DocumentColumns& d = *out;
  detail::Claims claims = read_columns(content, budget, d);
  const RowCounts n = count_rows(d, claims);
  const detail::Columns& ocols = d.op_columns;
  const size_t nops = n.ops, nsucc = n.succ;
  const PlainColumn<uint64_t>& succ_group = n.succ_group;
  auto messages = claims.strings(d.change_columns.get(kChMessage), n.changes);
  const PlainColumn<std::string_view> keys = claims.string_views(ocols.get(kKeyStr), nops);
  const PlainColumn<std::string_view> mark = claims.string_views(ocols.get(kMarkName), nops);
  decode_changes(d, n, std::move(messages));

  const PlainColumn<uint64_t> obj_actor = decode_uleb_plain(ocols.get(kObjActor), nops);
  const PlainColumn<uint64_t> obj_ctr = decode_uleb_plain(ocols.get(kObjCtr), nops);
  const auto key_actor = if_present(ocols.get(kKeyActor), nops, decode_uleb_column);
  const auto key_ctr = if_present(ocols.get(kKeyCtr), nops, decode_delta_column);
  const PlainColumn<uint64_t> id_actor = decode_uleb_plain(ocols.get(kIdActor), nops);
  const PlainColumn<int64_t> id_ctr = decode_delta_plain(ocols.get(kIdCtr), nops);
  const std::vector<bool> insert = decode_bool_column(ocols.get(kInsert), nops);
  const PlainColumn<uint64_t> actions = decode_uleb_plain(ocols.get(kAction), nops);
  detail::ValueSlices values = detail::slice_values(ocols.get(kValMeta), ocols.get(kValRaw), nops);
  const std::vector<bool> expand = decode_bool_column(ocols.get(kExpand), nops);
  const PlainColumn<uint64_t> succ_actor = decode_uleb_plain(ocols.get(kSuccActor), nsucc);
  const PlainColumn<int64_t> succ_ctr = decode_delta_plain(ocols.get(kSuccCtr), nsucc);

  // These arrays share the row index; successors are kept apart in succ, with succ_count saying
  // how many belong to each row.
  d.id.resize(nops);
  d.obj.resize(nops);
  d.key.resize(nops);
  d.action.resize(nops);
  d.succ_count.resize(nops);
  for (size_t i = 0; i < nops; ++i) {
    // Counters start at 1, as an id with counter 0 stands for the root object.
    if (id_ctr.null(i) || id_ctr.values[i] <= 0) fail("invalid op id");
    d.id[i] = {static_cast<uint64_t>(id_ctr.values[i]), checked_index(id_actor.null(i), id_actor.values[i], d.actors.size())};
    // Both parts null means the root, and obj[i] keeps its default. A stored counter of 0 is
    // refused below, so the root can be written in one way only.
    if (obj_actor.null(i) != obj_ctr.null(i)) fail("invalid object id");
    if (!obj_ctr.null(i)) {
      if (obj_ctr.values[i] == 0) fail("invalid object id");
      d.obj[i] = {obj_ctr.values[i], checked_index(false, obj_actor.values[i], d.actors.size())};
    }
    if ((!key_actor.empty() && key_actor[i]) || (!key_ctr.empty() && key_ctr[i]) || insert[i] || expand[i] ||
        !mark.null(i) || keys.null(i))
      fail("{}", kOnlyMaps);
    d.key[i] = keys.values[i];
    const uint64_t a = actions.null(i) ? 99 : actions.values[i];
    // Deletes have no rows of their own: they show up as successors of the ops they delete, and
    // decode_document_chunk rebuilds them from there.
    if (a != kMakeMap && a != kSet) fail("{}", kOnlyMaps);
    d.action[i] = static_cast<uint8_t>(a);
    if (a == kMakeMap && (values.meta[i] & 15) != 0) fail("invalid value");
    d.succ_count[i] = static_cast<uint32_t>(succ_group.values[i]);
  }
  d.succ.resize(nsucc);
  for (size_t s = 0; s < nsucc; ++s) {
    if (succ_ctr.null(s) || succ_ctr.values[s] <= 0) fail("invalid successor");
    // A successor need not match a row, since it may be a delete, so just its range is checked.
    // decode_document_chunk uses the actor as an index into its per-actor lists.
    d.succ[s] = {static_cast<uint64_t>(succ_ctr.values[s]), checked_index(succ_actor.null(s), succ_actor.values[s], d.actors.size())};
  }
  d.value_meta = std::move(values.meta);
  d.value_at = std::move(values.at);
  // The offsets in value_at count from the start of this column.
  d.values = ocols.get(kValRaw);
  return out;
}

// ---- the maps of a saved chunk, read in place ----

namespace {

// Every this many rows the walk keeps a cursor to read from.
constexpr uint32_t kMarkEvery = 512;

// The counter decides first: (5, actor 2) comes before (6, actor 0), and the actor breaks ties.
// The root, with counter 0, comes before all made maps.
bool lamport_less(const DocumentChunk::Id& a, const DocumentChunk::Id& b) {
  // The chunk's actors are sorted by bytes, so index order is byte order.
  return a.counter != b.counter ? a.counter < b.counter : a.actor < b.actor;
}

}  // namespace

// A place in the op columns: reads the rows from there on, each with its successors.
class SavedMaps::Cursor {
 public:
  // A cursor is a position in each column, so a copy of it can be read from later, independently
  // of the first. It views the raw values, so the columns must outlive it.
  explicit Cursor(const detail::Columns& ops)
      : id_actor_(ops.get(kIdActor)),
        id_ctr_(ops.get(kIdCtr)),
        obj_actor_(ops.get(kObjActor)),
        obj_ctr_(ops.get(kObjCtr)),
        key_(ops.get(kKeyStr)),
        action_(ops.get(kAction)),
        meta_(ops.get(kValMeta)),
        succ_group_(ops.get(kSuccGroup)),
        succ_actor_(ops.get(kSuccActor)),
        succ_ctr_(ops.get(kSuccCtr)),
        values_(ops.get(kValRaw)) {}

  // The next row and its successors; its value only when `with_value`. Errors: the columns end
  // early, entries a row cannot have.
  Row next(std::vector<Id>& succ, bool with_value) {
    // Each call has to move every column past exactly one row, whatever the caller wants from it;
    // a column left behind would give its entries to the wrong rows from then on.
    Row row;
    const auto id_actor = id_actor_.next();
    const auto id_ctr = id_ctr_.next();
    if (!id_actor || !id_ctr || *id_ctr <= 0) fail("invalid op id");
    // An actor too large for 32 bits becomes UINT32_MAX instead of wrapping: 4294967296 would
    // otherwise turn into actor 0. The constructor's range check then refuses it.
    row.id = {static_cast<uint64_t>(*id_ctr), static_cast<uint32_t>(std::min<uint64_t>(*id_actor, UINT32_MAX))};
    const auto obj_actor = obj_actor_.next();
    const auto obj_ctr = obj_ctr_.next();
    if (obj_actor.has_value() != obj_ctr.has_value() || (obj_ctr && *obj_ctr == 0)) fail("invalid object id");
    if (obj_ctr) row.obj = {*obj_ctr, static_cast<uint32_t>(std::min<uint64_t>(*obj_actor, UINT32_MAX))};
    const auto key = key_.next();
    const auto action = action_.next();
    if (!key || !action || (*action != kMakeMap && *action != kSet)) fail("{}", kOnlyMaps);
    row.key = *key;
    row.action = static_cast<uint8_t>(*action);
    const auto meta = meta_.next();
    if (!meta) fail("missing value metadata");
    const uint64_t length = *meta >> 4;
    // Written as a subtraction because value_at_ stays within the column, whereas adding a huge
    // length to it could overflow.
    if (length > values_.size() - value_at_) fail("not enough input");
    if (with_value) row.value = decode_scalar(*meta, values_.substr(value_at_, length));
    // Moves on even when the value was not decoded, so the next row finds its own bytes.
    value_at_ += length;
    // The caller's vector is reused, so its contents last until the next call.
    succ.clear();
    // A null group means no successors. The count comes unchecked from the column; if it claims
    // more than the successor columns hold, the first missing entry ends the loop with an error.
    for (uint64_t n = succ_group_.next().value_or(0); n > 0; --n) {
      const auto actor = succ_actor_.next();
      const auto counter = succ_ctr_.next();
      if (!actor || !counter || *counter <= 0) fail("invalid successor");
      succ.push_back({static_cast<uint64_t>(*counter), static_cast<uint32_t>(std::min<uint64_t>(*actor, UINT32_MAX))});
    }
    return row;
  }

  // Whether every column has been read to its end.
  bool at_end() const {
    // Columns that are too short already fail in next(); entries left over after the last row show
    // up only here.
    return id_actor_.done() && id_ctr_.done() && obj_actor_.done() && obj_ctr_.done() && key_.done() &&
           action_.done() && meta_.done() && succ_group_.done() && succ_actor_.done() && succ_ctr_.done() &&
           value_at_ == values_.size();
  }

 private:
  UlebCursor id_actor_;
  DeltaCursor id_ctr_;
  UlebCursor obj_actor_, obj_ctr_;
  StringCursor key_;
  UlebCursor action_, meta_, succ_group_, succ_actor_;
  DeltaCursor succ_ctr_;
  std::string_view values_;
  // Offset in values_ of the next row's value.
  size_t value_at_ = 0;
};

// Walks all op rows once, so that a malformed chunk is refused on opening and the index can be
// relied on afterwards. Values are not decoded here: only their lengths are checked, and a value's
// contents are looked at when read() reaches it.
SavedMaps::SavedMaps(std::string_view content) {
  DecodeBudget budget(kSavedFile);
  detail::Claims claims = read_columns(content, budget, chunk_);
  // The successors are counted by the cursor during the walk instead.
  const RowCounts n = count_rows(chunk_, claims, false);
  decode_changes(chunk_, n, claims.strings(chunk_.change_columns.get(kChMessage), n.changes));
  rows_ = static_cast<uint32_t>(n.ops);
  const size_t nactors = chunk_.actors.size();
  Cursor cursor(chunk_.op_columns);
  std::vector<Id> succ;
  marks_.reserve(rows_ / kMarkEvery + 1);
  for (uint32_t i = 0; i < rows_; ++i) {
    // Copied before the row is read, so mark k stands in front of row k * 512: 1200 rows give
    // marks at rows 0, 512 and 1024.
    if (i % kMarkEvery == 0) marks_.push_back(cursor);
    const Row row = cursor.next(succ, false);
    const bool in_range = row.id.actor < nactors && (row.obj.counter == 0 || row.obj.actor < nactors) &&
                          std::all_of(succ.begin(), succ.end(), [&](const Id& s) { return s.actor < nactors; });
    if (!in_range) fail("actor index out of range");
    if (maps_.empty() || !(maps_.back().first == row.obj)) {
      // Objects must come in strictly ascending order, so the rows of one object form a single run
      // and maps_ is sorted for the binary search in rows_of. Root rows, then rows of (5, 0), then
      // root rows again would be refused.
      if (!maps_.empty() && !lamport_less(maps_.back().first, row.obj)) fail("the saved maps are not in order");
      maps_.emplace_back(row.obj, i);
    }
    if (row.action == kMakeMap) made_.emplace(row.id, i);
  }
  if (!cursor.at_end()) fail("column has more entries than rows");
}

// Defined here because destroying the marks needs the complete Cursor type, which this file
// defines.
SavedMaps::~SavedMaps() = default;

// Gives a half-open range that ends where the next object's rows begin, or at rows_ for the last
// one. With the root starting at 0, another map at 3 and 10 rows in all, the results are [0, 3)
// and [3, 10). Nothing is returned for an object without rows, even if it exists; made_at tells an
// empty map from an unknown one.
std::optional<std::pair<uint32_t, uint32_t>> SavedMaps::rows_of(const Id& obj) const {
  auto it = std::lower_bound(maps_.begin(), maps_.end(), obj,
                             [](const auto& entry, const Id& id) { return lamport_less(entry.first, id); });
  if (it == maps_.end() || !(it->first == obj)) return std::nullopt;
  const uint32_t end = std::next(it) == maps_.end() ? rows_ : std::next(it)->second;
  return std::pair{it->second, end};
}

// Nothing for the root as well, since no row makes it.
std::optional<uint32_t> SavedMaps::made_at(const Id& obj) const {
  auto it = made_.find(obj);
  if (it == made_.end()) return std::nullopt;
  return it->second;
}

// The root is passed explicitly because made_ cannot contain it. Going through made_ rather than
// maps_ also reaches maps that have no rows.
void SavedMaps::for_each_map(const std::function<void(const Id&)>& f) const {
  f(Id{});
  for (const auto& [id, row] : made_) f(id);
}

// Starts at the nearest mark at or before `first` and skips forward: for row 1300 it takes mark 2,
// at row 1024, and passes over 276 rows without decoding their values. The successor vector is
// reused between rows, so on_row must copy what it wants to keep.
void SavedMaps::read(uint32_t first, uint32_t end,
                     const std::function<void(const Row&, const std::vector<Id>&)>& on_row) const {
  const uint32_t mark = first / kMarkEvery;
  // A copy, so the stored mark stays in place for later reads.
  Cursor cursor = marks_.at(mark);
  std::vector<Id> succ;
  for (uint32_t i = mark * kMarkEvery; i < first; ++i) cursor.next(succ, false);
  for (uint32_t i = first; i < end; ++i) {
    const Row row = cursor.next(succ, true);
    on_row(row, succ);
  }
}

}  // namespace qb::crdt
