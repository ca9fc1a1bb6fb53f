// The byte-level encodings against known encodings from the format's worked examples.
#include <gtest/gtest.h>

#include "crdt/codec.hpp"
#include "crdt/node_peer.hpp"
#include "platform/error.hpp"
#include "testing/errors.hpp"

namespace qb::crdt {
namespace {
using qb::testing::error_of;

using testing::hex;
using testing::unhex;

TEST(CrdtLeb, EncodesAndDecodesShortestForms) {
  struct Case {
    int64_t value;
    const char* uleb;  // "" when not applicable
    const char* sleb;
  };
  // Each byte carries seven bits, lowest first: 300 is 0x2c with the continuation bit, ac, then
  // 02. In the signed form bit 6 of the last byte is the sign, so 64 needs a second byte (c000)
  // while -64 fits in 40.
  const Case cases[] = {
      {0, "00", "00"},         {1, "01", "01"},       {63, "3f", "3f"},
      {64, "40", "c000"},      {127, "7f", "ff00"},   {128, "8001", "8001"},
      {300, "ac02", "ac02"},   {-1, "", "7f"},        {-64, "", "40"},
      {-65, "", "bf7f"},       {1700000000, "80e2cfaa06", "80e2cfaa06"},
      {INT64_MAX, "ffffffffffffffff7f", "ffffffffffffffffff00"},
      {INT64_MIN, "", "8080808080808080807f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string s;
    put_sleb(s, c.value);
    EXPECT_EQ(hex(s), c.sleb);
    Reader rs(s);
    EXPECT_EQ(rs.sleb(), c.value);
    if (*c.uleb) {
      std::string u;
      put_uleb(u, static_cast<uint64_t>(c.value));
      EXPECT_EQ(hex(u), c.uleb);
      Reader ru(u);
      EXPECT_EQ(ru.uleb(), static_cast<uint64_t>(c.value));
    }
  }
  std::string max;
  // Nine bytes hold 63 bits, so the tenth holds only the top one and can be no more than 01.
  put_uleb(max, UINT64_MAX);
  EXPECT_EQ(hex(max), "ffffffffffffffffff01");
}

TEST(CrdtLeb, RejectsOverlongAndOversizedForms) {
  // In order: 1 with a needless zero group, two bytes that never end, a tenth byte with a bit
  // beyond 64, eleven bytes, and a lone byte that announces another.
  const char* bad_uleb[] = {"8100", "8080", "ffffffffffffffffff02", "ffffffffffffffffffff01", "80"};
  for (const char* h : bad_uleb) {
    SCOPED_TRACE(h);
    std::string b = unhex(h);
    Reader r(b);
    EXPECT_THROW(r.uleb(), Error);
  }
  // The first two are 0 and -1 with a needless extra byte. The others are 2^63 and -2^64, both
  // outside int64_t.
  const char* bad_sleb[] = {"8000", "ff7f", "80808080808080808001", "8080808080808080807e"};
  for (const char* h : bad_sleb) {
    SCOPED_TRACE(h);
    std::string b = unhex(h);
    Reader r(b);
    EXPECT_THROW(r.sleb(), Error);
  }
}

TEST(CrdtColumns, CanonicalRunLengthEncoding) {
  using V = std::optional<uint64_t>;
  struct Case {
    std::vector<V> values;
    const char* encoded;
  };
  // A positive count repeats one value, a negative count precedes that many literals, and a zero
  // precedes a count of nulls. The first row reads 03 00 (three zeros), 00 02 (two nulls), 7d 01
  // 02 03 (-3, three literals). A column of nulls alone is written as nothing.
  const Case cases[] = {
      {{0, 0, 0, std::nullopt, std::nullopt, 1, 2, 3}, "030000027d010203"},
      {{5}, "7f05"},
      {{5, 5}, "0205"},
      {{1, 2, 2}, "7f010202"},
      {{2, 2, 3}, "02027f03"},
      {{5, std::nullopt, std::nullopt}, "7f050002"},
      {{std::nullopt, std::nullopt}, ""},
      {{std::nullopt, 4, 4, 4, 1, 2, 2}, "00010304"  "7f01" "0202"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    RleEncoder<uint64_t> e;
    for (const auto& v : c.values) v ? e.append(*v) : e.append_null();
    std::string out = e.finish();
    EXPECT_EQ(hex(out), c.encoded);
    // The row count must be passed in, since an empty encoding doesn't tell two nulls from no
    // rows.
    EXPECT_EQ(decode_uleb_column(out, c.values.size()), c.values);
  }
}

TEST(CrdtColumns, DeltaBooleanAndStringColumns) {
  DeltaEncoder d;
  for (int64_t v : {3, 4, 5, 6, 9, 7, 8}) d.append(v);
  std::string delta = d.finish();
  // The differences 3, 1, 1, 1, 3, -2, 1 are what gets run-length encoded: literal 3, a run of
  // three 1s, then three literals.
  EXPECT_EQ(hex(delta), "7f0303017d037e01");
  auto back = decode_delta_column(delta, 7);
  EXPECT_EQ(back[4], 9);
  EXPECT_EQ(back[6], 8);

  DeltaEncoder dn;
  dn.append(10);
  dn.append_null();
  dn.append(12);
  // A null leaves the running value alone, so 12 is stored as 2 above 10.
  EXPECT_EQ(hex(dn.finish()), "7f0a00017f02");

  BoolEncoder b;
  for (bool v : {true, true, false, false, false}) b.append(v);
  std::string bools = b.finish();
  // Counts alternate starting with false, so a column that starts with true opens with a zero
  // count.
  EXPECT_EQ(hex(bools), "000203");
  EXPECT_EQ(decode_bool_column(bools, 5), (std::vector<bool>{true, true, false, false, false}));

  RleEncoder<std::string> s;
  s.append("a");
  s.append("");
  s.append_null();
  s.append("boo");
  s.append("boo");
  std::string strings = s.finish();
  EXPECT_EQ(hex(strings), "7e01610000010203626f6f");
  size_t run_bytes = 0;
  auto sb = decode_string_column(strings, 5, 7, &run_bytes);
  EXPECT_EQ(sb[3], "boo");
  EXPECT_FALSE(sb[2].has_value());
  // The run's copies count, "boo" twice; the literal "a" is copied into no more than its entry.
  EXPECT_EQ(run_bytes, 6u);
  // The limit applies to the six bytes the run copies: 6 is just enough and 5 is refused.
  EXPECT_EQ(decode_string_column(strings, 5, 6).size(), 5u);
  EXPECT_THROW(decode_string_column(strings, 5, 5), Error);
}

TEST(CrdtColumns, DecodersRefuseClaimsBeyondTheRowCount) {
  // A null run of 2^62 in a few bytes, a run longer than the rows, too few entries, bad UTF-8.
  EXPECT_THROW(decode_uleb_column(unhex("0080808080808080804000"), 10), Error);
  // A run of 11 for 10 rows is refused, and so is the run of 2 for 3 rows below: a column that
  // isn't empty must fill its rows exactly.
  EXPECT_THROW(decode_uleb_column(unhex("0b01"), 10), Error);
  EXPECT_THROW(decode_uleb_column(unhex("0201"), 3), Error);
  EXPECT_THROW(decode_bool_column(unhex("0b"), 10), Error);
  EXPECT_THROW(decode_string_column(unhex("7f01ff"), 1, 100), Error);
  // The count decodes to 2^62 - 1, so it has to be refused from the run header with the caller's
  // message, not by stepping through entries.
  EXPECT_EQ(error_of([] { count_uleb_column(unhex("ffffffffffffffff3f01"), 1000, "too many"); }),
            "too many");
  // A run repeats its string in every row: 1,000 rows of a 100-byte string are 100,000 bytes,
  // refused before they are copied.
  std::string run = unhex("e807") + '\x64' + std::string(100, 'k');
  EXPECT_EQ(error_of([&] { decode_string_column(run, 1000, 99'999); }), "strings too large");
  EXPECT_EQ(decode_string_column(run, 1000, 100'000).size(), 1000u);
  // An absent column is all nulls.
  EXPECT_EQ(decode_uleb_column("", 3), std::vector<std::optional<uint64_t>>(3));
}

TEST(CrdtColumns, InflateIsBounded) {
  std::string zeros(1 << 20, '\0');
  std::string z = deflate_raw(zeros);
  EXPECT_EQ(inflate_raw(z, zeros.size()), zeros);
  // The output limit is exact: the full size passes and one byte less throws instead of returning
  // a shortened result.
  EXPECT_THROW(inflate_raw(z, zeros.size() - 1), Error);
  EXPECT_THROW(inflate_raw("garbage!", 100), Error);
}

}  // namespace
}  // namespace qb::crdt
