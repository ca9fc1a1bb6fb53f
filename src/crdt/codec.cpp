/*
 * Encodes numbers, strings and booleans into run-length columns and decodes them again under
 * limits the caller sets. On the way out, the encoders hold their current run back until a
 * different value, a null or finish() settles how it is written, then append it with the put_
 * functions. On the way in, bytes pass from Reader through RleCursor to walk_rle, whose callbacks
 * fill arrays, add up string copies or just count; boolean columns are read straight from a
 * Reader. An empty column stands for rows that are all null, or all false, so the row decoders
 * test for it before they compare entry counts. Raw DEFLATE in both directions closes the set.
 */
#include "crdt/codec.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::crdt {

// The seed is drawn once, on the first call, and stays fixed until the process ends. Hashes built
// on it differ from one process to the next, so they must not be stored or sent.
uint64_t hash_seed() {
  static const uint64_t seed = [] {
    uint64_t v;
    random_bytes(&v, sizeof(v));
    return v;
  }();
  return seed;
}

std::string hash_hex(const Hash& h) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

// Low seven bits go first, with the top bit set on all bytes but the last: 300 becomes ac 02. The
// loop tests at its end so that 0 still writes one byte.
void put_uleb(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

void put_sleb(std::string& out, int64_t v) {
  while (true) {
    uint8_t b = v & 0x7f;
    v >>= 7;  // arithmetic shift
    // Stops once the bits left over merely repeat bit 6 of this byte, which the reader extends as
    // the sign. So -64 fits in the single byte 40, while 64 needs c0 00, because 40 alone would
    // read back as -64.
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(static_cast<char>(b));
    if (done) return;
  }
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_uleb(out, bytes.size());
  out.append(bytes);
}

uint8_t Reader::byte() {
  if (pos_ >= data_.size()) fail("not enough input");
  return static_cast<uint8_t>(data_[pos_++]);
}

uint64_t Reader::uleb() {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = byte();
    // Nine bytes carry 63 bits, so the tenth may add just bit 63. Anything above 1 would overflow
    // or ask for an eleventh byte.
    if (i == 9 && b > 1) fail("leb128 value too large");
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A final zero byte adds nothing, so 80 00 would be a second spelling of 0. Refusing it
      // leaves each number one encoding.
      if (i > 0 && b == 0) fail("leb128 was improperly encoded");
      return value;
    }
  }
  fail("leb128 value too large");
}

int64_t Reader::sleb() {
  uint64_t value = 0;
  uint8_t prev = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = byte();
    // The tenth byte supplies bit 63, and its other six payload bits must be copies of that sign
    // bit: all clear or all set.
    if (i == 9 && (b & 0x7f) != 0 && (b & 0x7f) != 0x7f) fail("leb128 value too large");
    if (i == 9 && (b & 0x80)) fail("leb128 value too large");
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // The last byte is redundant when it only repeats the sign the byte before already shows. 80
      // 00 is refused, but c0 00 stands, since without the 00 the value 64 would turn negative.
      if (i > 0 && ((b == 0 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40))))
        fail("leb128 was improperly encoded");
      int shift = 7 * (i + 1);
      // Fills the bits above the last group with the sign. After ten bytes the shift would be 70,
      // which is undefined for a 64-bit value, and bit 63 is already in place.
      if (shift < 64 && (b & 0x40)) value |= ~uint64_t{0} << shift;
      return static_cast<int64_t>(value);
    }
    prev = b;
  }
  fail("leb128 value too large");
}

uint32_t Reader::uleb32() {
  uint64_t v = uleb();
  if (v > std::numeric_limits<uint32_t>::max()) fail("leb128 value too large");
  return static_cast<uint32_t>(v);
}

// Returns a view into the reader's input, so the input must outlive it. Comparing n with what
// remains, rather than adding it to the position, keeps a huge n from wrapping round.
std::string_view Reader::take(uint64_t n) {
  if (n > remaining()) fail("not enough input");
  auto out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view Reader::rest() { return take(remaining()); }

Hash Reader::hash() {
  auto b = take(32);
  Hash h;
  std::memcpy(h.data(), b.data(), 32);
  return h;
}

uint64_t Reader::count(size_t min_item_bytes) {
  uint64_t n = uleb();
  // Dividing the bytes left avoids the overflow that multiplying an untrusted count could cause. A
  // min_item_bytes of 0 turns the check off.
  if (min_item_bytes > 0 && n > remaining() / min_item_bytes) fail("not enough input");
  return n;
}

// ---- canonical RLE encoder ----

namespace {
void write_item(std::string& out, uint64_t v) { put_uleb(out, v); }
void write_item(std::string& out, int64_t v) { put_sleb(out, v); }
void write_item(std::string& out, const std::string& v) { put_bytes(out, v); }
}  // namespace

template <typename T>
void RleEncoder<T>::write_value(const T& v) {
  write_item(out_, v);
}

template <typename T>
void RleEncoder<T>::write_run() {
  put_sleb(out_, static_cast<int64_t>(count_));
  write_value(value_);
}

// A negative header gives the number of values that follow one by one. with_last tells whether
// value_ belongs to the literal or is held back to open a run.
template <typename T>
void RleEncoder<T>::write_literal(bool with_last) {
  size_t n = literal_.size() + (with_last ? 1 : 0);
  put_sleb(out_, -static_cast<int64_t>(n));
  for (const T& v : literal_) write_value(v);
  if (with_last) write_value(value_);
  literal_.clear();
}

// A zero header marks nulls, and their number follows as a uLEB.
template <typename T>
void RleEncoder<T>::write_nulls() {
  put_sleb(out_, 0);
  put_uleb(out_, count_);
}

// value_ is the latest value, not yet written, and literal_ holds the differing values before it.
// Appending 5, 6, 6 goes from lone to literal to run: the second 6 writes the 5 out as a literal
// of one (7f 05), and finish() adds the run (02 06).
template <typename T>
void RleEncoder<T>::append(const T& v) {
  switch (state_) {
    case State::empty:
      break;
    case State::leading_nulls:
    case State::nulls:
      // Leading nulls are written only now that a value follows them; finish() drops them if none
      // ever does.
      write_nulls();
      break;
    case State::lone:
      if (v == value_) {
        state_ = State::run;
        count_ = 2;
        return;
      }
      literal_.push_back(std::move(value_));
      value_ = v;
      state_ = State::literal;
      return;
    case State::run:
      if (v == value_) {
        ++count_;
        return;
      }
      write_run();
      break;
    case State::literal:
      if (v == value_) {
        // The repeated value must leave the literal and become the first entry of the new run, so
        // just the values before it are written.
        write_literal(false);
        state_ = State::run;
        count_ = 2;
        return;
      }
      literal_.push_back(std::move(value_));
      value_ = v;
      return;
  }
  state_ = State::lone;
  value_ = v;
}

template <typename T>
void RleEncoder<T>::append_null() {
  switch (state_) {
    case State::empty:
      state_ = State::leading_nulls;
      count_ = 1;
      return;
    case State::leading_nulls:
    case State::nulls:
      ++count_;
      return;
    case State::lone:
      write_literal(true);
      break;
    case State::run:
      write_run();
      break;
    case State::literal:
      write_literal(true);
      break;
  }
  state_ = State::nulls;
  count_ = 1;
}

template <typename T>
std::string RleEncoder<T>::finish() {
  switch (state_) {
    // A column of nothing but nulls ends up empty, the same as an absent one. Nulls after a value
    // are written, since the state is then nulls and not leading_nulls.
    case State::empty:
    case State::leading_nulls:
      break;
    case State::nulls:
      write_nulls();
      break;
    case State::lone:
    case State::literal:
      write_literal(true);
      break;
    case State::run:
      write_run();
      break;
  }
  state_ = State::empty;
  return std::move(out_);
}

// The templates are defined in this source file and the header declares them extern, so another
// element type needs a line in both places and a write_item overload.
template class RleEncoder<uint64_t>;
template class RleEncoder<int64_t>;
template class RleEncoder<std::string>;

// The count starts at 0 for false, so a column that begins with true opens with a zero run: true,
// true, false gives 00 02 01.
void BoolEncoder::append(bool v) {
  if (v == current_) {
    ++count_;
    return;
  }
  put_uleb(out_, count_);
  current_ = v;
  count_ = 1;
}

std::string BoolEncoder::finish() {
  if (count_ > 0) put_uleb(out_, count_);
  count_ = 0;
  current_ = false;
  return std::move(out_);
}

void DecodeBudget::draw_entries(size_t n) {
  // Checking before subtracting keeps the unsigned total from wrapping, and a refused draw leaves
  // the budget as it was.
  if (n > entries_) fail("too many entries");
  entries_ -= n;
}

void DecodeBudget::draw_bytes(size_t n) {
  if (n > bytes_) fail("decoded data too large");
  bytes_ -= n;
}

// ---- decoders ----

std::string_view ReadString::operator()(Reader& r) const {
  auto s = r.bytes();
  if (!is_utf8(s)) fail("invalid UTF-8 in a string column");
  return s;
}

namespace {

// Walks the runs of an RLE column, calling on_value(value, repeat count) for each stored value and
// on_nulls(count) for null runs. Stops with `too_many` once more than `limit` entries are claimed.
template <typename T, typename Read, typename OnValue, typename OnNulls>
size_t walk_rle(std::string_view data, size_t limit, OnValue on_value, OnNulls on_nulls,
                const char* too_many = "column has more entries than rows") {
  RleCursor<T, Read> c(data);
  size_t total = 0;
  while (!c.done()) {
    c.start_run();
    const uint64_t k = c.left();
    // Tested before the run reaches a callback, so callbacks may write up to `limit` entries
    // without checks of their own. As total never exceeds limit, the subtraction cannot wrap.
    if (k > limit - total) fail("{}", too_many);
    switch (c.kind()) {
      case RleCursor<T, Read>::Kind::repeat:
        on_value(c.value(), k);
        c.take(k);
        // Uses up the run so that done() and the next start_run() see no entries left; the literal
        // branch gets there through next().
        break;
      case RleCursor<T, Read>::Kind::literal:
        for (uint64_t i = 0; i < k; ++i) on_value(*c.next(), 1);
        break;
      case RleCursor<T, Read>::Kind::nulls:
        on_nulls(k);
        c.take(k);
        break;
    }
    total += k;
  }
  return total;
}

// Decodes `rows` entries of an RLE column into a plain array; `add` folds each stored value into
// the value an entry shows (the running sum of a delta column).
template <typename T, typename Read, typename Add>
PlainColumn<T> decode_plain(std::string_view data, size_t rows, Add add) {
  PlainColumn<T> out;
  out.values.resize(rows);
  // An empty column makes every row null. Otherwise rows start as not null, and null runs mark
  // theirs while leaving the default value in place.
  out.nulls.assign(rows, data.empty());
  if (data.empty()) return out;
  size_t at = 0;
  size_t total = walk_rle<T, Read>(
      data, rows,
      [&](const auto& v, uint64_t k) {
        // `add` runs once per row, not once per run, so a delta run of three times 1 yields 1, 2,
        // 3.
        for (uint64_t i = 0; i < k; ++i) out.values[at++] = add(v);
      },
      [&](uint64_t k) {
        for (uint64_t i = 0; i < k; ++i) out.nulls[at++] = true;
      });
  if (total != rows) fail("column has fewer entries than rows");
  return out;
}

template <typename T>
std::vector<std::optional<T>> optionals_of(const PlainColumn<T>& column) {
  std::vector<std::optional<T>> out;
  out.reserve(column.size());
  for (size_t i = 0; i < column.size(); ++i) out.push_back(column.at(i));
  return out;
}

}  // namespace

PlainColumn<uint64_t> decode_uleb_plain(std::string_view data, size_t rows) {
  return decode_plain<uint64_t, ReadUleb>(data, rows, [](uint64_t v) { return v; });
}

PlainColumn<int64_t> decode_delta_plain(std::string_view data, size_t rows) {
  // The sum is unsigned so that overflow wraps instead of being undefined, matching the
  // subtraction in DeltaEncoder. Nulls leave it alone: 5, null, 2 decodes to 5, null, 7.
  uint64_t base = 0;
  return decode_plain<int64_t, ReadSleb>(data, rows, [&](int64_t d) {
    base += static_cast<uint64_t>(d);
    return static_cast<int64_t>(base);
  });
}

PlainColumn<std::string_view> decode_string_views(std::string_view data, size_t rows, size_t max_bytes,
                                                  size_t* run_bytes) {
  // What the runs claim is added up first, so that a refused claim costs no copy later. A literal
  // string (an entry of one) is copied into as many bytes as it takes in the column.
  size_t left = max_bytes;
  walk_rle<std::string_view, ReadString>(
      data, rows,
      [&](std::string_view v, uint64_t k) {
        if (k == 1) return;
        // Dividing avoids overflow in k * v.size(), and the empty test avoids dividing by zero.
        // With 10 bytes left, "abc" three times passes (3 <= 10 / 3) and leaves 1; a following run
        // of "a" twice is refused.
        if (!v.empty() && k > left / v.size()) fail("strings too large");
        left -= k * v.size();
      },
      [](uint64_t) {});
  if (run_bytes) *run_bytes = max_bytes - left;
  return decode_plain<std::string_view, ReadString>(data, rows, [](std::string_view v) { return v; });
}

std::vector<std::optional<uint64_t>> decode_uleb_column(std::string_view data, size_t rows) {
  return optionals_of(decode_uleb_plain(data, rows));
}

std::vector<std::optional<int64_t>> decode_delta_column(std::string_view data, size_t rows) {
  return optionals_of(decode_delta_plain(data, rows));
}

std::vector<std::optional<std::string>> decode_string_column(std::string_view data, size_t rows,
                                                             size_t max_bytes, size_t* run_bytes) {
  const PlainColumn<std::string_view> views = decode_string_views(data, rows, max_bytes, run_bytes);
  std::vector<std::optional<std::string>> out;
  out.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    // A null row becomes an empty optional, distinct from a row that holds an empty string.
    if (views.null(i)) out.emplace_back();
    else out.emplace_back(std::string(views.values[i]));
  }
  return out;
}

std::vector<bool> decode_bool_column(std::string_view data, size_t rows) {
  std::vector<bool> out;
  // Only a starting size: a short column that claims many rows does not reserve them all up front,
  // and the vector grows if long runs need more.
  out.reserve(data.empty() ? rows : std::min(rows, data.size() * 128));
  if (data.empty()) {
    out.resize(rows);
    return out;
  }
  Reader r(data);
  bool v = false;
  while (!r.done()) {
    uint64_t k = r.uleb();
    if (k > rows - out.size()) fail("column has more entries than rows");
    out.insert(out.end(), k, v);
    v = !v;
  }
  if (out.size() != rows) fail("column has fewer entries than rows");
  return out;
}

size_t count_uleb_column(std::string_view data, size_t limit, const char* too_many) {
  return walk_rle<uint64_t, ReadUleb>(data, limit, [](uint64_t, uint64_t) {}, [](uint64_t) {}, too_many);
}

// Repeat and null runs are counted from their headers, while literals are stepped through one by
// one. Strings are still checked as UTF-8 on the way, so this can also fail on malformed content.
size_t count_column_entries(uint32_t type, std::string_view data, size_t limit) {
  const auto no_value = [](const auto&, uint64_t) {};
  const auto no_nulls = [](uint64_t) {};
  switch (type) {
    case 3: return walk_rle<int64_t, ReadSleb>(data, limit, no_value, no_nulls);
    // Boolean columns have no run headers or values, just alternating counts, so their sum is the
    // number of entries.
    case 4: {
      Reader r(data);
      size_t total = 0;
      while (!r.done()) {
        const uint64_t k = r.uleb();
        if (k > limit - total) fail("column has more entries than rows");
        total += k;
      }
      return total;
    }
    case 5: return walk_rle<std::string_view, ReadString>(data, limit, no_value, no_nulls);
    case 7: return 0;
    default: return walk_rle<uint64_t, ReadUleb>(data, limit, no_value, no_nulls);
  }
}

size_t group_total(const std::vector<std::optional<uint64_t>>& groups, size_t limit, const char* too_many) {
  size_t total = 0;
  for (const auto& g : groups) {
    uint64_t k = g.value_or(0);
    // Checked before adding, so the sum can neither pass the limit nor wrap. With a limit of 5,
    // counts of 2, null and 3 are accepted, and one more entry of 1 fails.
    if (k > limit - total) fail("{}", too_many);
    total += k;
  }
  return total;
}

// Relies on null entries holding 0 in values, as decode_uleb_plain leaves them.
size_t group_total(const PlainColumn<uint64_t>& groups, size_t limit, const char* too_many) {
  size_t total = 0;
  for (uint64_t k : groups.values) {  // a null counts 0
    if (k > limit - total) fail("{}", too_many);
    total += k;
  }
  return total;
}

std::string deflate_raw(std::string_view data) {
  z_stream zs{};
  // The fastest level: saving stays quick, and readers only ever inflate.
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    fail("deflate failed");
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  // Frees zlib's state before the result is checked, because fail throws and would otherwise leak
  // it. total_out has to be read first.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) fail("deflate failed");
  out.resize(n);
  return out;
}

std::string inflate_raw(std::string_view data, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) fail("inflate failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      fail("invalid compressed column");
    }
    size_t got = sizeof(buf) - zs.avail_out;
    // Compared before appending, so the output never grows past the limit and at most one buffer
    // is inflated in vain.
    if (got > limit - out.size()) {
      inflateEnd(&zs);
      fail("decoded data too large");
    }
    out.append(buf, got);
    // Input used up with no output and no end of stream means the data was cut off.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      fail("invalid compressed column");
    }
  }
  // The column must be exactly one DEFLATE stream, so bytes left after its end are refused.
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) fail("invalid compressed column");
  return out;
}

}  // namespace qb::crdt
