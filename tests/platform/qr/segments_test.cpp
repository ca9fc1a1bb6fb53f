#include "platform/qr/segments.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qb::qr {
namespace {

bool fits(Mode mode, char c) {
  const std::string alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  if (mode == Mode::numeric) return c >= '0' && c <= '9';
  if (mode == Mode::alphanumeric) return alphanumeric.find(c) != std::string::npos;
  return true;
}

// The shortest stream over every assignment of a mode to each character: the oracle.
size_t shortest_by_search(const std::string& text, int version) {
  size_t best = SIZE_MAX;
  std::vector<Mode> modes(text.size());
  auto visit = [&](auto&& self, size_t i) -> void {
    if (i == text.size()) {
      std::vector<Segment> segments;
      for (size_t k = 0; k < text.size(); ++k) {
        if (k > 0 && modes[k] == modes[k - 1]) ++segments.back().length;
        else segments.push_back({modes[k], k, 1});
      }
      best = std::min(best, stream_bits(segments, version));
      return;
    }
    for (Mode m : {Mode::numeric, Mode::alphanumeric, Mode::byte}) {
      if (!fits(m, text[i])) continue;
      modes[i] = m;
      self(self, i + 1);
    }
  };
  visit(visit, 0);
  return text.empty() ? 0 : best;
}

// The segments must cover the text in order, each in a mode that can hold its characters.
void expect_covers(const std::vector<Segment>& segments, const std::string& text) {
  size_t at = 0;
  for (const auto& s : segments) {
    ASSERT_EQ(s.start, at) << text;
    ASSERT_GT(s.length, 0u) << text;
    for (size_t k = s.start; k < s.start + s.length; ++k) ASSERT_TRUE(fits(s.mode, text[k])) << text;
    at += s.length;
  }
  ASSERT_EQ(at, text.size()) << text;
}

TEST(QrSegments, NoSplitIsShorterThanTheChosenOne) {
  // Small alphabets of digits, capitals, alphanumeric marks and other bytes, so that every kind
  // of switch happens; each version group counts characters with other widths.
  std::mt19937 rng(20240611);
  const std::string alphabet = "0123456789AZ .:ab\xc3\xa9";
  for (int round = 0; round < 300; ++round) {
    // Up to 12 bytes, in runs of one character so that long segments are common.
    std::string text;
    const size_t length = rng() % 13;
    while (text.size() < length) text.append(1 + rng() % 4, alphabet[rng() % alphabet.size()]);
    text.resize(length);
    for (int version : {1, 10, 27}) {
      const auto segments = shortest_segments(text, version);
      expect_covers(segments, text);
      EXPECT_EQ(stream_bits(segments, version), shortest_by_search(text, version))
          << "version " << version << " text \"" << text << "\"";
    }
  }
}

struct Split {
  std::string text;
  int version;
  std::vector<std::pair<Mode, std::string>> segments;
  size_t bits;
};

TEST(QrSegments, KnownSplits) {
  const Mode N = Mode::numeric, A = Mode::alphanumeric, B = Mode::byte;
  const std::vector<Split> cases = {
      {"", 1, {}, 0},
      {"01234567", 1, {{N, "01234567"}}, 4 + 10 + 27},
      {"HELLO WORLD", 1, {{A, "HELLO WORLD"}}, 4 + 9 + 61},
      {"hello", 40, {{B, "hello"}}, 4 + 16 + 40},
      // Eight digits inside lower-case text are worth a numeric segment while the counts are
      // short (113 bits against 124, and 131 against 132), not with version 27's (133 vs 132).
      {"abc12345678def", 1, {{B, "abc"}, {N, "12345678"}, {B, "def"}}, 113},
      {"abc12345678def", 10, {{B, "abc"}, {N, "12345678"}, {B, "def"}}, 131},
      {"abc12345678def", 27, {{B, "abc12345678def"}}, 132},
      // A tail of capitals after a pairing code's prefix: six are worth the switch, five not.
      {"qb1.xABCDEF", 1, {{B, "qb1.x"}, {A, "ABCDEF"}}, 52 + 46},
      {"qb1.xABCDE", 1, {{B, "qb1.xABCDE"}}, 92},
      // An odd count of alphanumeric characters ends in a 6-bit character: " :::0" would take 28
      // bits plus a 13-bit header after "bb", one bit more than staying in byte mode.
      {"8888bb :::0", 1, {{N, "8888"}, {B, "bb :::0"}}, 28 + 68},
      // Non-ASCII bytes always go in byte mode.
      {"\xc3\xa9" "123456789", 1, {{B, "\xc3\xa9"}, {N, "123456789"}}, 28 + 44},
  };
  for (const auto& c : cases) {
    const auto segments = shortest_segments(c.text, c.version);
    std::vector<std::pair<Mode, std::string>> got;
    for (const auto& s : segments) got.emplace_back(s.mode, c.text.substr(s.start, s.length));
    EXPECT_EQ(got, c.segments) << "version " << c.version << " text \"" << c.text << "\"";
    EXPECT_EQ(stream_bits(segments, c.version), c.bits) << "version " << c.version << " text \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace qb::qr
