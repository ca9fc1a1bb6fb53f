// Error reports, time texts, ids, digests and text cutting.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "lazy_bind.h"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/crypto/openssl_choice.hpp"
#include "platform/error.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/text.hpp"
#include "platform/time.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"

namespace qb {
namespace {

Error chain(std::vector<std::string> messages) {
  Error e(messages.back());
  for (size_t k = messages.size() - 1; k-- > 0;) e.context(messages[k]);
  return e;
}

TEST(ErrorReport, Layouts) {
  EXPECT_EQ(error_report(chain({"no task with id x"})), "no task with id x");
  EXPECT_EQ(error_report(chain({"open ledger /d", "disk full"})), "open ledger /d\n\nCaused by:\n    disk full");
  EXPECT_EQ(error_report(chain({"a", "b", "c"})), "a\n\nCaused by:\n    0: b\n    1: c");
  // Continuation lines line up under the first line of their cause.
  EXPECT_EQ(error_report(chain({"a", "b\nmore"})), "a\n\nCaused by:\n    b\n    more");
  EXPECT_EQ(error_report(chain({"a", "b\nmore", "c"})), "a\n\nCaused by:\n    0: b\n       more\n    1: c");
}

TEST(ErrorReport, ContextWrapsOutermostFirst) {
  try {
    with_context("reading /x", [] { return with_context("parsing", []() -> int { fail("bad {}", 7); }); });
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading /x");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"parsing", "bad 7"}));
    EXPECT_EQ(e.chain_text(), "reading /x: parsing: bad 7");
    EXPECT_EQ(chain_text(static_cast<const std::exception&>(e)), "reading /x: parsing: bad 7");
  }
  EXPECT_EQ(chain_text(std::runtime_error("plain")), "plain");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(TimeText, FractionsAndForms) {
  using namespace std::chrono;
  Time base = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{30} + seconds{5};
  struct Case {
    long long nanos;
    std::string rfc, store;
  } cases[] = {
      {0, "2026-03-01T09:30:05+00:00", "2026-03-01 09:30:05+00:00"},
      {250000000, "2026-03-01T09:30:05.250+00:00", "2026-03-01 09:30:05.250+00:00"},
      {1500, "2026-03-01T09:30:05.000001500+00:00", "2026-03-01 09:30:05.000001500+00:00"},
      {120000, "2026-03-01T09:30:05.000120+00:00", "2026-03-01 09:30:05.000120+00:00"},
      {123456000, "2026-03-01T09:30:05.123456+00:00", "2026-03-01 09:30:05.123456+00:00"},
      {1, "2026-03-01T09:30:05.000000001+00:00", "2026-03-01 09:30:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    Time t = base + nanoseconds{c.nanos};
    EXPECT_EQ(rfc3339_text(t), c.rfc);
    EXPECT_EQ(store_time_text(t), c.store);
    EXPECT_EQ(parse_time(c.rfc), t) << c.rfc;
    EXPECT_EQ(parse_time(c.store), t) << c.store;
  }
  EXPECT_EQ(rfc3339_z(base + milliseconds{999}), "2026-03-01T09:30:05Z");
  // Readers also accept other offsets, "Z", no offset and whole seconds since the epoch.
  EXPECT_EQ(parse_time("2026-03-01T11:30:05+02:00"), base);
  EXPECT_EQ(parse_time("2026-03-01T09:30:05Z"), base);
  EXPECT_EQ(parse_time("2026-03-01 09:30:05"), base);
  EXPECT_EQ(parse_time(std::to_string(unix_seconds(base))), base);
  for (const char* bad : {"", "2026-13-01 00:00:00", "2026-03-01", "2026-03-01 09:30:05.+00:00", "yesterday",
                          "2026-03-01 09:30:05+0200"})
    EXPECT_FALSE(parse_time(bad).has_value()) << bad;
  // Times the nanosecond clock cannot hold are no times; the edges of its range still read.
  for (const char* beyond : {"4050-05-01T10:00:00Z", "1500-01-01T00:00:00Z", "2262-04-12T00:00:00Z",
                             "999999999999999999", "-99999999999"})
    EXPECT_FALSE(parse_time(beyond).has_value()) << beyond;
  EXPECT_EQ(rfc3339_z(*parse_time("2261-12-31T23:59:59Z")), "2261-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_z(*parse_time("1678-01-01T00:00:00Z")), "1678-01-01T00:00:00Z");
  EXPECT_EQ(from_unix_seconds(INT64_MAX), from_unix_seconds(INT64_MAX / 2));
}

TEST(TimeText, MarksDatesAndWallClockForms) {
  using namespace std::chrono;
  const Time base = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{30} + seconds{5} + milliseconds{250};
  EXPECT_EQ(time_text(base, TimeMarks{.date = "", .between = "-", .time = ""}, TimeDigits::seconds, ""),
            "20260301-093005");
  EXPECT_EQ(time_text(base, TimeMarks{.between = " at ", .time = "."}, TimeDigits::seconds, ""), "2026-03-01 at 09.30.05");
  EXPECT_EQ(time_text(base, TimeMarks{}, TimeDigits::millis, "Z"), "2026-03-01T09:30:05.250Z");
  EXPECT_EQ(time_text(base, TimeMarks{}, TimeDigits::micros, ""), "2026-03-01T09:30:05.250000");
  EXPECT_EQ(time_text(base, TimeMarks{}, TimeDigits::minutes, "Z"), "2026-03-01T09:30Z");
  EXPECT_EQ(time_text(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{7},
                      ' ', TimeDigits::shortest, "+00:00"),
            "1969-12-31 23:59:59.000007+00:00");
  EXPECT_EQ(date_text(base), "2026-03-01");
  EXPECT_EQ(date_text(sys_days{year{2026} / 3 / 1} - nanoseconds{1}), "2026-02-28");

  // The wall clock of the time zone at that moment, daylight saving included.
  struct Case {
    const char* zone;
    Time t;
    std::string text;
  };
  const Case cases[] = {
      {"UTC", base, "2026-03-01 09:30"},
      {"Asia/Kolkata", base, "2026-03-01 15:00"},
      {"Asia/Kolkata", base + hours{12}, "2026-03-02 03:00"},
      {"Europe/Berlin", base, "2026-03-01 10:30"},
      {"Europe/Berlin", base + days{150}, "2026-07-29 11:30"},
  };
  for (const Case& c : cases) {
    qb::testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(local_time_text(c.t, TimeMarks{.between = " "}, TimeDigits::minutes), c.text) << c.zone;
  }
}

TEST(Ids, AlphabetAndLength) {
  std::set<std::string> seen;
  for (int k = 0; k < 10000; ++k) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 6u);
    for (char c : id) ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 9990u);
  EXPECT_EQ(random_hex(8).size(), 16u);
  std::set<std::string> tags;
  for (int k = 0; k < 1000; ++k) {
    const std::string tag = unique_hex(6);
    ASSERT_EQ(tag.size(), 12u);
    ASSERT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
    ASSERT_TRUE(tags.insert(tag).second) << tag;
  }
  EXPECT_EQ(unique_hex(8).size(), 16u);
  std::string uuid = uuid_v4();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
}

// Small and large inputs are hashed by different code; the digests are SHA-256's either way.
TEST(Sha256, DigestsOnBothSidesOfTheLargeInputSize) {
  const struct {
    size_t size;
    const char* hex;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {255, "b0f3323e7a3cad8ae6778340cc2a17ae0cb31c818df3767cda7c3dd423725e90"},
      {256, "02d7160d77e18c6447be80c2e355c7ed4388545271702c50253b0914c65ce5fe"},
      {4096, "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
      {65535, "6e1bebca6a8229364a162a72ef064826c4cd7457bf54f190ef782bd9deff3e42"},
      {65536, "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
      {size_t{1} << 20, "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(std::string(c.size, 'a')), c.hex) << c.size;
}

// OpenSSL is opened on first call, which costs milliseconds: a short input is no reason to open
// it (the desktop hashes its settings files at start), a large one is, and once it is open short
// inputs use it too. The digests and texts stay the same throughout.
TEST(Sha256, ShortInputsOpenNoOpenSslLargeOnesDo) {
  if (qb_lazy_opened("libssl.so.3")) GTEST_SKIP() << "an earlier test of this process opened OpenSSL";
  const std::string text(4096, 'a');
  const std::string digest = sha256_hex(text);
  const std::string coded = base64_encode(text);
  EXPECT_EQ(base64_decode(coded), text);
  EXPECT_FALSE(qb_lazy_opened("libssl.so.3"));
  EXPECT_EQ(sha256_hex(std::string(65536, 'a')), "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a");
  EXPECT_TRUE(qb_lazy_opened("libssl.so.3"));
  EXPECT_EQ(sha256_hex(text), digest);
  EXPECT_EQ(digest, "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a");
  EXPECT_EQ(base64_encode(text), coded);
  EXPECT_EQ(base64_decode(coded), text);
}

// Many small inputs together repay the opening: a pull of small shared files gets OpenSSL's
// coders after its first 64 KiB.
TEST(Sha256, SmallInputsAddingUpTo64KiBOpenOpenSsl) {
  if (qb_lazy_opened("libssl.so.3")) GTEST_SKIP() << "an earlier test of this process opened OpenSSL";
  const std::string text(4096, 'a');
  int hashed = 0;
  for (; hashed < 100 && !qb_lazy_opened("libssl.so.3"); ++hashed)
    EXPECT_EQ(sha256_hex(text), "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a");
  EXPECT_TRUE(qb_lazy_opened("libssl.so.3"));
  EXPECT_LE(hashed, 16);  // by 64 KiB at the latest (earlier tests of the process may count)
  EXPECT_EQ(sha256_hex(text), "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a");
}

// A pull that is about to receive files has OpenSSL opened on a thread of its own: less than
// 64 KiB on the way opens nothing; more opens it with no input coded yet, and the digests and
// texts coded while it opens and after are the same as libsodium's.
TEST(Sha256, OpenedAheadForInputsOnTheirWay) {
  if (qb_lazy_opened("libssl.so.3")) GTEST_SKIP() << "an earlier test of this process opened OpenSSL";
  const std::string text(4096, 'a');
  const std::string digest = "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a";
  const std::string coded = base64_encode(text);
  // A thread that opened it would be running when the call returns, or it would have opened it.
  const auto threads = testing::own_threads();
  open_openssl_ahead(65535);
  EXPECT_EQ(testing::own_threads(), threads);
  EXPECT_FALSE(qb_lazy_opened("libssl.so.3"));
  open_openssl_ahead(65536);
  for (int i = 0; i < 20; ++i) {  // as files arrive while it opens
    EXPECT_EQ(sha256_hex(text), digest);
    EXPECT_EQ(base64_encode(text), coded);
    EXPECT_EQ(base64_decode(coded), text);
  }
  EXPECT_EQ(sha256_hex(std::string(65536, 'a')), "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a");
  EXPECT_TRUE(testing::poll_until([] { return qb_lazy_opened("libssl.so.3") != 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(sha256_hex(text), digest);
  EXPECT_EQ(base64_encode(text), coded);
  EXPECT_EQ(base64_decode(coded), text);
}

TEST(FirstChars, CutsOnCharacters) {
  EXPECT_EQ(first_chars("héllo wörld", 4), "héll");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(first_chars("a😀b", 1), "a");
  EXPECT_EQ(first_chars("\xff\xfe" "a", 2), "\xff\xfe");  // stray bytes count one each
  EXPECT_TRUE(is_utf8("héllo😀"));
  EXPECT_FALSE(is_utf8("\xc3("));
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(IsUtf8, JudgesEverySequenceWhereverItStands) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {std::string_view("a\0b", 3), true},
      {"plain ascii text of some length", true},
      {"ascii then \xc3\xa9 then ascii", true},
      {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
      {"ascii then \x80", false},                   // a continuation byte alone
      {"\xc3(", false},                             // cut short by ASCII
      {"ascii \xe2\x82", false},                    // cut short by the end
      {"\xc0\xaf ascii", false},                    // overlong
      {"ascii \xed\xa0\x80 ascii", false},          // a surrogate
      {"\xf4\x90\x80\x80", false},                  // past U+10FFFF
      {"long ascii run before a stray byte \xff", false},
      {"\xfe long ascii run after a stray byte", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_utf8(text), valid) << text;
}

// The prefixes are read a word of eight bytes at a time: each byte that ends one, and each that
// only nearly does, is put at every place across three words, after plain bytes.
TEST(PlainPrefix, StopsAtTheFirstByteThatEndsItWhereverItStands) {
  const unsigned char ends_json[] = {0x00, 0x1f, '"', '\\', 0x80, 0xc3, 0xff};
  const unsigned char ends_ascii_only[] = {0x80, 0xc3, 0xff};
  const unsigned char near_misses[] = {0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7f, 0x01 + '"', '"' - 1};
  for (size_t at = 0; at < 24; ++at) {
    for (unsigned char stop : ends_json) {
      std::string text(24, 'A');
      text[at] = static_cast<char>(stop);
      EXPECT_EQ(json_plain_prefix(text), at) << "byte " << int(stop) << " at " << at;
    }
    for (unsigned char stop : ends_ascii_only) {
      std::string text(24, '"');
      text[at] = static_cast<char>(stop);
      EXPECT_EQ(ascii_prefix(text), at) << "byte " << int(stop) << " at " << at;
    }
    for (unsigned char miss : near_misses) {
      std::string text(at + 1, 'A');
      text[at] = static_cast<char>(miss);
      EXPECT_EQ(json_plain_prefix(text), at + 1) << "byte " << int(miss) << " at " << at;
    }
  }
  // Two stops in one word: the first counts.
  EXPECT_EQ(json_plain_prefix("abc\"\\def"), 3u);
  EXPECT_EQ(json_plain_prefix(std::string_view("ab\0\x80xxxx", 8)), 2u);
  EXPECT_EQ(json_plain_prefix(""), 0u);
  EXPECT_EQ(ascii_prefix(std::string_view("\0\0\0\0\0\0\0\0\x7f", 9)), 9u);
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");  // not overlapping
  EXPECT_EQ(replace_all("&amp;lt;", "&amp;", "&"), "&lt;");
  EXPECT_EQ(replace_all("xx", "x", "xx"), "xxxx");  // what was put in is not scanned again
  EXPECT_EQ(replace_all("abc", "", "-"), "abc");
  EXPECT_EQ(replace_all("", "a", "b"), "");
}

TEST(SplitNulSeparated, FieldsEndAtNul) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_nul_separated(std::string_view("qb\0--x\0", 7)), (V{"qb", "--x"}));
  EXPECT_EQ(split_nul_separated(std::string_view("a\0\0b", 4)), (V{"a", "", "b"}));
  EXPECT_EQ(split_nul_separated(""), V{});
}

TEST(Split, EveryPieceBetweenSeparatorsEmptyOnesIncluded) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("/usr/bin:/bin", ':'), (V{"/usr/bin", "/bin"}));
  EXPECT_EQ(split("a::b", ':'), (V{"a", "", "b"}));
  EXPECT_EQ(split(":a:", ':'), (V{"", "a", ""}));  // an empty PATH entry is the current folder
  EXPECT_EQ(split("example.com.", '.'), (V{"example", "com", ""}));
  EXPECT_EQ(split("", ':'), V{""});
}

TEST(ParseUnsigned, DigitsWithinTheLimitOnly) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 10, 0},
      {"+42", 100, 42},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1e3", 10000, std::nullopt},
      {"\xd9\xa3", 10, std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace qb
