/*
 * Encodes changes into binary chunks and reads chunks back, refusing input that breaks the format.
 * A chunk is magic bytes, a checksum, a type byte, a length and the content; the operations inside
 * a change are stored by column. parse_chunks walks the input and sends change content to
 * decode_change_content, which reads the columns, bounds what they may claim, rebuilds the
 * operations and compares a fresh encoding with the input. One DecodeBudget is shared by the
 * chunks of a parse_chunks call, so many small chunks can't add up past its limits.
 */
#include "crdt/change.hpp"

#include <algorithm>
#include <cstring>

#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::crdt {

namespace {

constexpr char kMagic[4] = {'\x85', '\x6f', '\x4a', '\x83'};

}  // namespace

// Appends the payload to `raw` and returns its metadata: the payload's length times 16, plus a
// type code in the low four bits. The string "abc" gives 3 * 16 + 6 = 54, and decode_scalar gets 6
// back from 54 & 15. Callers must store the metadata in the order of the calls, because nothing in
// `raw` marks where a value ends.
uint64_t encode_scalar(const Scalar& v, std::string& raw) {
  size_t before = raw.size();
  uint64_t code = 0;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          code = 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          // A bool lives in its code alone and adds no payload, so true has the metadata 2 and
          // false 1.
          code = x ? 2 : 1;
        } else if constexpr (std::is_same_v<T, Uint>) {
          code = 3;
          put_uleb(raw, x.value);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          code = 4;
          put_sleb(raw, x);
        } else if constexpr (std::is_same_v<T, double>) {
          code = 5;
          char b[8];
          std::memcpy(b, &x, 8);  // little-endian host
          raw.append(b, 8);
        } else if constexpr (std::is_same_v<T, std::string>) {
          code = 6;
          raw.append(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          code = 7;
          raw.append(x.value);
        } else if constexpr (std::is_same_v<T, Counter>) {
          code = 8;
          put_sleb(raw, x.value);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          code = 9;
          put_sleb(raw, x.value);
        } else {
          // The code must stay below 16, or it would run into the length bits. decode_scalar makes
          // these with 10 to 15.
          code = x.code;
          raw.append(x.bytes);
        }
      },
      v);
  return (static_cast<uint64_t>(raw.size() - before) << 4) | code;
}

// `raw` must be exactly this value's payload: the length in `meta` isn't looked at here, since
// slice_values has already cut by it.
Scalar decode_scalar(uint64_t meta, std::string_view raw) {
  uint64_t code = meta & 15;
  auto whole_uleb = [&] {
    Reader r(raw);
    uint64_t v = r.uleb();
    // The number must use up its payload; bytes left over would mean that the length and the
    // number disagree.
    if (!r.done()) fail("invalid value");
    return v;
  };
  auto whole_sleb = [&] {
    Reader r(raw);
    int64_t v = r.sleb();
    if (!r.done()) fail("invalid value");
    return v;
  };
  switch (code) {
    case 0:
    case 1:
    case 2:
      if (!raw.empty()) fail("invalid value");
      if (code == 0) return std::monostate{};
      return code == 2;
    case 3:
      return Uint{whole_uleb()};
    case 4:
      return whole_sleb();
    case 5: {
      if (raw.size() != 8) fail("invalid value");
      double d;
      std::memcpy(&d, raw.data(), 8);
      return d;
    }
    case 6:
      // Strings must be valid UTF-8; Bytes below may hold anything.
      if (!is_utf8(raw)) fail("invalid UTF-8 in a string value");
      return std::string(raw);
    case 7:
      return Bytes{std::string(raw)};
    case 8:
      return Counter{whole_sleb()};
    case 9:
      return Timestamp{whole_sleb()};
    default:
      // Codes 10 to 15 keep their bytes unread, so that encode_scalar can write the same value
      // back.
      return UnknownScalar{static_cast<uint8_t>(code), std::string(raw)};
  }
}

std::string make_chunk(uint8_t type, std::string_view content, Hash* hash_out) {
  std::string out(kMagic, 4);
  // Room for the checksum at offsets 4 to 7; the type byte then stands at offset 8.
  out.append(4, '\0');
  out.push_back(static_cast<char>(type));
  put_uleb(out, content.size());
  out.append(content);
  // The hash starts at the type byte, so the magic and the still empty checksum don't enter it.
  // Its first four bytes become the checksum, and the full hash goes to the caller if hash_out is
  // set.
  Hash h = sha256(std::string_view(out).substr(8));
  std::memcpy(out.data() + 4, h.data(), 4);
  if (hash_out) *hash_out = h;
  return out;
}

// Gives the content of a document chunk at the very start of the data and the offset just after
// it. Data that is too short, or starts with something else, gives nothing instead of an error.
// The checksum is stepped over here; parse_chunks is where it is compared.
std::optional<LeadingChunk> leading_document_chunk(std::string_view data) {
  try {
    Reader r(data);
    if (std::memcmp(r.take(4).data(), kMagic, 4) != 0) return std::nullopt;
    r.take(4);
    if (r.byte() != kChunkDocument) return std::nullopt;
    std::string_view content = r.take(r.uleb());
    return LeadingChunk{content, r.pos()};
  } catch (const Error&) {
    return std::nullopt;
  }
}

namespace detail {

// Reads the specs and lengths of the columns; their bytes follow as one block after this list, so
// read_data must run next on the same reader.
void Columns::read_metadata(Reader& r, bool allow_deflate) {
  uint64_t n = r.count(2);
  uint32_t last = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t spec = r.uleb32();
    uint64_t length = r.uleb();
    // Bit 3 marks a deflated column and is cleared before the checks, so the order goes by the
    // plain spec: 29 is column 21, deflated.
    bool deflated = spec & 8;
    spec &= ~uint32_t{8};
    if (deflated && !allow_deflate) fail("change contained compressed columns");
    // Specs must rise strictly, which also rules out duplicates; get() may therefore stop at its
    // first match.
    if (i > 0 && spec <= last) fail("columns out of order");
    // Type 7 holds raw values, whose lengths stand in the column one below: 87 is accepted only
    // right after 86.
    if ((spec & 7) == 7 && (i == 0 || last != spec - 1)) fail("value column without metadata");
    last = spec;
    entries_.push_back(Entry{spec, deflated, length, {}, {}});
  }
}

void Columns::read_data(Reader& r, DecodeBudget& budget) {
  for (auto& e : entries_) {
    e.data = r.take(e.length);
    if (e.deflated) {
      // The inflated size is limited by what the budget has left and then drawn from it, so
      // several deflated columns share one limit.
      e.inflated = inflate_raw(e.data, budget.bytes_left());
      budget.draw_bytes(e.inflated.size());
      // The view now points into the entry's own string, so entries_ must not grow after this
      // step.
      e.data = e.inflated;
    }
  }
}

std::string_view Columns::get(uint32_t spec) const {
  for (const auto& e : entries_)
    if (e.spec == spec) return e.data;
  // A missing column and an empty one look the same to callers.
  return {};
}

// An unknown column passes if it has no data. Needs read_data first, as it looks at the bytes.
void Columns::only(std::initializer_list<uint32_t> known) const {
  for (const auto& e : entries_) {
    if (std::find(known.begin(), known.end(), e.spec) == known.end() && !e.data.empty())
      fail("unsupported column {}", e.spec);
  }
}

// The byte count that Claims bases its limits on. A deflated column counts with its inflated size,
// but for no more than kInflateCredit times its compressed length, so a tiny column that inflates
// enormously earns little. Call it after read_data, which sets those sizes.
size_t Columns::present() const {
  size_t n = 0;
  for (const auto& e : entries_)
    n += e.deflated ? std::min<uint64_t>(e.data.size(), e.length * Claims::kInflateCredit) : e.length;
  return n;
}

void Columns::check_rows(size_t rows) const {
  // The low three bits are the type and the bits from 4 up the column's number. A column is
  // grouped if a type 0 column shares its number: 113 goes with 112, since both give 7 when
  // shifted.
  const auto grouped = [&](uint32_t spec) {
    return (spec & 7) != 0 && std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
             return (e.spec & 7) == 0 && e.spec >> 4 == spec >> 4;
           });
  };
  for (const Entry& e : entries_) {
    // Grouped columns hold one entry per group member and type 7 holds raw bytes, so neither has
    // to match the row count. Empty columns are left out as well.
    if (e.data.empty() || (e.spec & 7) == 7 || grouped(e.spec)) continue;
    if (count_column_entries(e.spec & 7, e.data, rows) != rows) fail("column has fewer entries than rows");
  }
}

// With per-chunk limits on, the entries and string bytes allowed grow with the bytes present, plus
// a fixed allowance for small chunks. Otherwise both start at SIZE_MAX and the shared budget alone
// sets the limit.
Claims::Claims(size_t present, DecodeBudget& budget)
    : entries_(budget.per_chunk() ? present * kEntriesPerByte + kEntryAllowance : SIZE_MAX),
      string_bytes_(budget.per_chunk() ? present * kStringBytesPerByte + kStringAllowance : SIZE_MAX),
      budget_(budget) {}

// Run-length coding lets a few bytes stand for a vast number of rows, so the rows are counted
// against the limit before columns are decoded into memory.
size_t Claims::rows(std::string_view column, const char* too_many) {
  return draw(count_uleb_column(column, entries_, too_many));
}

size_t Claims::grouped(const std::vector<std::optional<uint64_t>>& groups, const char* too_many) {
  return draw(group_total(groups, entries_, too_many));
}

size_t Claims::grouped(const PlainColumn<uint64_t>& groups, const char* too_many) {
  return draw(group_total(groups, entries_, too_many));
}

// `n` must not exceed entries_, or the unsigned subtraction would wrap. Later claims on the same
// object get what is left.
size_t Claims::draw(size_t n) {
  budget_.draw_entries(n);
  entries_ -= n;
  return n;
}

std::vector<std::optional<std::string>> Claims::strings(std::string_view column, size_t rows) {
  size_t n = 0;
  // The lower of the chunk's own limit and the budget's applies, and the bytes used are then taken
  // off both. string_views draws on the same string_bytes_.
  auto out = decode_string_column(column, rows, std::min(string_bytes_, budget_.bytes_left()), &n);
  budget_.draw_bytes(n);
  string_bytes_ -= n;
  return out;
}

PlainColumn<std::string_view> Claims::string_views(std::string_view column, size_t rows) {
  size_t n = 0;
  auto out = decode_string_views(column, rows, std::min(string_bytes_, budget_.bytes_left()), &n);
  budget_.draw_bytes(n);
  string_bytes_ -= n;
  return out;
}

// Specs and lengths go to `meta` and the bytes to `data`, because a reader expects the full list
// before the first column. Pass the columns in rising spec order, as read_metadata demands. Empty
// ones are neither counted nor written.
void write_columns(std::string& meta, std::string& data,
                   const std::vector<std::pair<uint32_t, std::string>>& columns,
                   size_t deflate_from) {
  size_t count = 0;
  for (const auto& [spec, bytes] : columns) count += bytes.empty() ? 0 : 1;
  put_uleb(meta, count);
  for (const auto& [spec, bytes] : columns) {
    if (bytes.empty()) continue;
    // A deflate_from of 0 turns compression off; otherwise columns of at least that many bytes are
    // deflated and get bit 3 set in their spec.
    if (deflate_from != 0 && bytes.size() >= deflate_from) {
      std::string z = deflate_raw(bytes);
      put_uleb(meta, spec | 8);
      put_uleb(meta, z.size());
      data.append(z);
    } else {
      put_uleb(meta, spec);
      put_uleb(meta, bytes.size());
      data.append(bytes);
    }
  }
}

// Finds where each row's payload starts in `raw`. Metadata 54, 2 and 19 have the lengths 3, 0 and
// 1, so the offsets are 0, 3 and 3 and `raw` must be 4 bytes long.
ValueSlices slice_values(std::string_view meta, std::string_view raw, size_t rows) {
  if (rows > 0 && meta.empty()) fail("missing value metadata");
  PlainColumn<uint64_t> metas = decode_uleb_plain(meta, rows);
  ValueSlices out;
  out.at.reserve(rows);
  Reader r(raw);
  for (size_t i = 0; i < rows; ++i) {
    if (metas.null(i)) fail("missing value metadata");
    out.at.push_back(r.pos());
    // Steps over the payload, and fails if `raw` ends before it does.
    r.take(metas.values[i] >> 4);
  }
  if (!r.done()) fail("value column longer than its metadata");
  out.meta = std::move(metas.values);
  return out;
}

std::vector<Scalar> decode_values(std::string_view meta, std::string_view raw, size_t rows) {
  const ValueSlices slices = slice_values(meta, raw, rows);
  std::vector<Scalar> out;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i) out.push_back(decode_scalar(slices.meta[i], raw.substr(slices.at[i], slices.meta[i] >> 4)));
  return out;
}

}  // namespace detail

namespace {

// The content of the canonical change chunk.
std::string change_content(const Change& c) {
  // The column specs, brought in here: at file scope they would reach the files after this one in
  // its unity batch.
  using namespace detail;
  std::string content;
  put_uleb(content, c.deps.size());
  for (const auto& d : c.deps) content.append(reinterpret_cast<const char*>(d.data()), 32);
  // The first actor is the change's author and must be there; at() throws on an empty list. It is
  // written apart, so the count further down leaves it out.
  put_bytes(content, c.actors.at(0));
  put_uleb(content, c.seq);
  put_uleb(content, c.start_op);
  put_sleb(content, c.time);
  put_bytes(content, c.message);
  put_uleb(content, c.actors.size() - 1);
  for (size_t i = 1; i < c.actors.size(); ++i) put_bytes(content, c.actors[i]);

  RleEncoder<uint64_t> obj_actor, obj_ctr, action, meta, pred_group, pred_actor;
  RleEncoder<std::string> key;
  BoolEncoder insert;
  DeltaEncoder pred_ctr;
  std::string raw;
  for (const auto& op : c.ops) {
    // Counter 0 means the root object and is written as null in both columns.
    if (op.obj.counter == 0) {
      obj_actor.append_null();
      obj_ctr.append_null();
    } else {
      obj_actor.append(op.obj.actor);
      obj_ctr.append(op.obj.counter);
    }
    key.append(op.key);
    // Map operations never insert, but the column still gets its entry per op.
    insert.append(false);
    action.append(op.action);
    // Writes the payload and yields its metadata in one call, which keeps the two value columns in
    // step.
    meta.append(encode_scalar(op.value, raw));
    // Predecessors are flattened: ops with 2, 0 and 1 of them write the groups 2, 0, 1 and three
    // entries in the actor and counter columns.
    pred_group.append(op.pred.size());
    for (const auto& p : op.pred) {
      pred_actor.append(p.actor);
      pred_ctr.append(static_cast<int64_t>(p.counter));
    }
  }
  std::vector<std::pair<uint32_t, std::string>> cols;
  cols.emplace_back(kObjActor, obj_actor.finish());
  cols.emplace_back(kObjCtr, obj_ctr.finish());
  cols.emplace_back(kKeyStr, key.finish());
  cols.emplace_back(kInsert, insert.finish());
  cols.emplace_back(kAction, action.finish());
  cols.emplace_back(kValMeta, meta.finish());
  cols.emplace_back(kValRaw, std::move(raw));
  cols.emplace_back(kPredGroup, pred_group.finish());
  cols.emplace_back(kPredActor, pred_actor.finish());
  cols.emplace_back(kPredCtr, pred_ctr.finish());
  std::string col_meta, col_data;
  // The 0 keeps the columns plain, as decode_change_content refuses deflated columns in a change.
  detail::write_columns(col_meta, col_data, cols, 0);
  content.append(col_meta);
  content.append(col_data);
  content.append(c.extra);
  return content;
}

}  // namespace

// Sets both bytes and hash from the other fields, so it has to run again after a field is changed.
void encode_change(Change& c) { c.bytes = make_chunk(kChunkChange, change_content(c), &c.hash); }

namespace {

// Decodes a change chunk's content. `max_present` caps the column bytes that pay for its claims
// (a compressed chunk's content counts for at most kInflateCredit times its compressed size).
Change decode_change_content(std::string_view content, DecodeBudget& budget, size_t max_present) {
  using namespace detail;  // the column specs
  Reader r(content);
  Change c;
  uint64_t ndeps = r.count(32);
  for (uint64_t i = 0; i < ndeps; ++i) c.deps.push_back(r.hash());
  c.actors.emplace_back(r.bytes());
  c.seq = r.uleb();
  c.start_op = r.uleb();
  // Sequence numbers and operation counters start at 1.
  if (c.seq == 0) fail("invalid seq");
  if (c.start_op == 0) fail("invalid start op");
  c.time = r.sleb();
  c.message = std::string(r.bytes());
  if (!is_utf8(c.message)) fail("invalid UTF-8 in a change message");
  uint64_t nactors = r.count(1);
  // Paid for before the loop, so a large count is refused before the actors are stored.
  budget.draw_entries(nactors);
  for (uint64_t i = 0; i < nactors; ++i) {
    // Other actor i lands at index i + 1, behind the author. They must rise strictly and differ
    // from the author, so duplicates fail too.
    c.actors.emplace_back(r.bytes());
    // Other actors are the ones the ops use, sorted; a document rebuilds the list that way.
    if (c.actors.back() == c.actors[0] || (i > 0 && !(c.actors[i] < c.actors[i + 1])))
      fail("other actors not sorted");
  }

  detail::Columns cols;
  cols.read_metadata(r, false);
  cols.read_data(r, budget);
  // Whatever follows the last column is kept as `extra`, so it can be read only after the column
  // data.
  std::string_view extra = r.rest();
  cols.only({kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStr, kInsert, kAction, kValMeta,
             kValRaw, kPredGroup, kPredActor, kPredCtr, kExpand, kMarkName});

  detail::Claims claims(std::min(cols.present(), max_present), budget);
  // The action column sets the number of ops; the other columns are measured against it.
  size_t rows = claims.rows(cols.get(kAction), "too many ops for the size of the change");
  cols.check_rows(rows);
  // Every op has a key: without the column the first op is refused, so nothing is made for the rest.
  if (rows > 0 && cols.get(kKeyStr).empty()) fail("unsupported operation: only map operations are supported");
  // The last op's counter, or start op - 1 for a change without ops, is its max op.
  if (c.start_op > kMaxCounter + 1 - rows) fail("invalid start op");
  auto pred_group = decode_uleb_column(cols.get(kPredGroup), rows);
  // The sum of the groups is the length of the two predecessor columns, bounded before they are
  // decoded.
  size_t npred = claims.grouped(pred_group, "too many predecessors for the size of the change");
  auto keys = claims.strings(cols.get(kKeyStr), rows);
  auto mark = claims.strings(cols.get(kMarkName), rows);
  auto obj_actor = decode_uleb_column(cols.get(kObjActor), rows);
  auto obj_ctr = decode_uleb_column(cols.get(kObjCtr), rows);
  auto key_actor = decode_uleb_column(cols.get(kKeyActor), rows);
  auto key_ctr = decode_delta_column(cols.get(kKeyCtr), rows);
  auto insert = decode_bool_column(cols.get(kInsert), rows);
  auto actions = decode_uleb_column(cols.get(kAction), rows);
  auto values = detail::decode_values(cols.get(kValMeta), cols.get(kValRaw), rows);
  auto expand = decode_bool_column(cols.get(kExpand), rows);
  auto pred_actor = decode_uleb_column(cols.get(kPredActor), npred);
  auto pred_ctr = decode_delta_column(cols.get(kPredCtr), npred);

  std::vector<bool> used(c.actors.size(), false);
  auto actor_index = [&](const std::optional<uint64_t>& a) -> uint32_t {
    if (!a || *a >= c.actors.size()) fail("actor index out of range");
    used[*a] = true;
    return static_cast<uint32_t>(*a);
  };
  // Orders by counter, then by the actor's bytes and not its index, since the author has index 0
  // wherever it sorts. With the actors "b" and "a", counter 5 of index 1 comes before counter 5 of
  // index 0.
  auto lamport_less = [&](const OpRef& a, const OpRef& b) {
    return a.counter != b.counter ? a.counter < b.counter : c.actors[a.actor] < c.actors[b.actor];
  };
  c.ops.reserve(rows);
  // Runs on across the ops, because the predecessor columns hold those of all ops in one row.
  size_t p = 0;
  for (size_t i = 0; i < rows; ++i) {
    ChangeOp op;
    if (obj_actor[i].has_value() != obj_ctr[i].has_value()) fail("invalid object id");
    if (obj_ctr[i]) {
      // The root is spelled as null, so a written 0 would be a second form of the same id.
      if (*obj_ctr[i] == 0) fail("invalid object id");
      op.obj = OpRef{*obj_ctr[i], actor_index(obj_actor[i])};
    }
    if (key_actor[i] || key_ctr[i] || insert[i] || expand[i] || mark[i])
      fail("unsupported operation: only map operations are supported");
    if (!keys[i]) fail("unsupported operation: only map operations are supported");
    op.key = std::move(*keys[i]);
    // A missing action becomes 99 and is refused by the next check like an unsupported one.
    uint64_t a = actions[i].value_or(99);
    if (a != kMakeMap && a != kSet && a != kDelete)
      fail("unsupported operation: only map operations are supported");
    op.action = static_cast<uint8_t>(a);
    op.value = std::move(values[i]);
    // Index 0 is the null value: making a map or deleting carries no value.
    if (a != kSet && op.value.index() != 0) fail("invalid value");
    uint64_t k = pred_group[i].value_or(0);
    for (uint64_t j = 0; j < k; ++j, ++p) {
      // Counters come from a signed delta column; this check makes the cast to unsigned lossless.
      if (!pred_ctr[p] || *pred_ctr[p] <= 0) fail("invalid predecessor");
      op.pred.push_back(OpRef{static_cast<uint64_t>(*pred_ctr[p]), actor_index(pred_actor[p])});
      if (j > 0 && lamport_less(op.pred[j], op.pred[j - 1])) fail("predecessors not in order");
    }
    c.ops.push_back(std::move(op));
  }
  // Starts at index 1, because the author belongs in the list even when no op refers to it.
  if (std::find(used.begin() + 1, used.end(), false) != used.end()) fail("unused actor in a change");
  // Must be set before the comparison below, as change_content writes it too. The caller fills in
  // bytes and hash.
  c.extra = std::string(extra);
  // Any other encoding of the same change (a run where a literal belongs, an empty column
  // listed, an unknown column of nulls) would hash differently once a document rebuilds it.
  if (change_content(c) != content) fail("change not in canonical form");
  return c;
}

}  // namespace

// Gives the end offset of each whole chunk, up to the first wrong magic or cut-off chunk. Two
// chunks with 20 bytes of content take 10 + 20 bytes each and give 30 and 60. Checksum and type
// are stepped over without being judged.
std::vector<size_t> chunk_ends(std::string_view data) {
  std::vector<size_t> ends;
  Reader r(data);
  try {
    while (!r.done()) {
      if (std::memcmp(r.take(4).data(), kMagic, 4) != 0) break;
      r.take(4);  // checksum
      r.byte();   // type
      r.take(r.uleb());
      ends.push_back(r.pos());
    }
  } catch (const Error&) {
    // Cut off inside a chunk: the chunks before it are whole.
  }
  return ends;
}

std::vector<Change> parse_chunks(std::string_view data, const DecodeLimits& limits) {
  std::vector<Change> out;
  DecodeBudget budget(limits);
  Reader r(data);
  // Empty input is an error, not an empty list. A bad chunk further on throws as well, so the
  // changes before it aren't returned.
  if (r.done()) fail("not enough input");
  while (!r.done()) {
    size_t start = r.pos();
    auto magic = r.take(4);
    if (std::memcmp(magic.data(), kMagic, 4) != 0) fail("invalid magic bytes");
    auto checksum = r.take(4);
    // The checksum covers everything from here to the chunk's end: type, length and content.
    size_t header = r.pos();
    uint8_t type = r.byte();
    uint64_t length = r.uleb();
    auto content = r.take(length);
    auto check = [&](std::string_view hashed, Hash* out_hash) {
      Hash h = sha256(hashed);
      if (std::memcmp(h.data(), checksum.data(), 4) != 0) fail("bad checksum");
      if (out_hash) *out_hash = h;
    };
    if (type == kChunkDocument) {
      check(data.substr(header, r.pos() - header), nullptr);
      auto changes = decode_document_chunk(content, budget);
      for (auto& c : changes) out.push_back(std::move(c));
    } else if (type == kChunkChange) {
      Hash h;
      check(data.substr(header, r.pos() - header), &h);
      // The content's own size is the cap here, which plain columns can't exceed anyway.
      Change c = decode_change_content(content, budget, content.size());
      c.bytes = std::string(data.substr(start, r.pos() - start));
      c.hash = h;
      out.push_back(std::move(c));
    } else if (type == kChunkCompressedChange) {
      // The limit is what the budget has left, and the inflated size is drawn from it before
      // decoding starts.
      std::string inflated = inflate_raw(content, budget.bytes_left());
      budget.draw_bytes(inflated.size());
      // Decoded before the checksum is checked: checking needs a copy of the plain chunk, and
      // the decoder refuses a bomb without one.
      Change c = decode_change_content(inflated, budget, content.size() * detail::Claims::kInflateCredit);
      // Rebuilds the chunk as a plain change, with the plain type and the inflated length. The
      // stored checksum belongs to this form, so a change has the same hash and bytes whether it
      // arrived compressed or not.
      std::string plain(kMagic, 4);
      plain.append(checksum);
      plain.push_back(static_cast<char>(kChunkChange));
      put_uleb(plain, inflated.size());
      plain.append(inflated);
      Hash h;
      check(std::string_view(plain).substr(8), &h);
      c.bytes = std::move(plain);
      c.hash = h;
      out.push_back(std::move(c));
    } else {
      fail("unknown chunk type {}", type);
    }
  }
  return out;
}

}  // namespace qb::crdt
