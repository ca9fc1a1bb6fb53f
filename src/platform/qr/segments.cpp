#include "platform/qr/segments.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace qb::qr {
namespace {

constexpr int kModes = 3;

int group_of(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

// Width of the character count, by mode and version group.
int count_bits(Mode mode, int version) {
  static constexpr int kBits[kModes][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return kBits[static_cast<int>(mode)][group_of(version)];
}

bool is_alphanumeric(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case ' ': case '$': case '%': case '*': case '+': case '-': case '.': case '/': case ':':
      return true;
    default:
      return false;
  }
}

bool fits(Mode mode, unsigned char c) {
  switch (mode) {
    case Mode::numeric: return c >= '0' && c <= '9';
    case Mode::alphanumeric: return is_alphanumeric(c);
    case Mode::byte: return true;
  }
  return false;
}

size_t data_bits(Mode mode, size_t count) {
  switch (mode) {
    case Mode::numeric: return 10 * (count / 3) + (count % 3 == 0 ? 0 : count % 3 == 1 ? 4 : 7);
    case Mode::alphanumeric: return 11 * (count / 2) + 6 * (count % 2);
    case Mode::byte: return 8 * count;
  }
  return 0;
}

}  // namespace

std::vector<Segment> shortest_segments(std::string_view text, int version) {
  // Costs are in sixths of a bit, so that a digit (10/3 bits) and an alphanumeric character
  // (11/2 bits) cost whole units. An open segment carries its exact share per character;
  // rounding it up to whole bits when the next segment starts gives its true length (the short
  // tail of a numeric or alphanumeric segment costs exactly the rounded-up share).
  static constexpr int64_t kCharCost[kModes] = {20, 33, 48};
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  auto whole_bits = [](int64_t sixths) { return (sixths + 5) / 6 * 6; };
  int64_t header[kModes];
  for (int m = 0; m < kModes; ++m) header[m] = 6 * (4 + count_bits(static_cast<Mode>(m), version));

  const size_t n = text.size();
  // cost[m]: the shortest stream for the bytes so far with the last one in mode m.
  // came_from[i][m]: the mode of byte i-1 on that stream (-1 for the first byte).
  std::array<int64_t, kModes> cost{};
  std::vector<std::array<int8_t, kModes>> came_from(n);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::array<int64_t, kModes> next;
    for (int m = 0; m < kModes; ++m) {
      next[m] = kNone;
      if (!fits(static_cast<Mode>(m), c)) continue;
      int8_t from = -1;
      int64_t best = kNone;
      if (i == 0) {
        best = header[m] + kCharCost[m];
      } else {
        if (cost[m] != kNone) {
          best = cost[m] + kCharCost[m];
          from = static_cast<int8_t>(m);
        }
        for (int p = 0; p < kModes; ++p) {
          if (p == m || cost[p] == kNone) continue;
          const int64_t switched = whole_bits(cost[p]) + header[m] + kCharCost[m];
          if (switched < best) {
            best = switched;
            from = static_cast<int8_t>(p);
          }
        }
      }
      next[m] = best;
      came_from[i][m] = from;
    }
    cost = next;
  }

  std::vector<Segment> segments;
  if (n == 0) return segments;
  int mode = 0;
  for (int m = 1; m < kModes; ++m) {
    if (cost[m] != kNone && (cost[mode] == kNone || whole_bits(cost[m]) < whole_bits(cost[mode]))) mode = m;
  }
  // Walk back from the last byte, closing a segment wherever the mode changes.
  size_t end = n;
  for (size_t i = n; i-- > 0;) {
    const int from = came_from[i][mode];
    if (from != mode) {
      segments.push_back({static_cast<Mode>(mode), i, end - i});
      end = i;
      mode = from;
    }
  }
  return {segments.rbegin(), segments.rend()};
}

size_t stream_bits(const std::vector<Segment>& segments, int version) {
  size_t bits = 0;
  for (const auto& s : segments) bits += 4 + count_bits(s.mode, version) + data_bits(s.mode, s.length);
  return bits;
}

}  // namespace qb::qr
