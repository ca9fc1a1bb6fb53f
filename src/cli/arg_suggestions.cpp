/*
 * Scores a mistyped word against each candidate by greedily pairing equal characters within a
 * sliding window, on decoded characters rather than bytes, and keeps the first highest score above
 * a fixed floor.
 */
#include "cli/arg_suggestions.hpp"

#include <algorithm>

#include "platform/text/unicode.hpp"

namespace qb::cli {

namespace {

std::u32string scalars(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out.push_back(next_char(text, i));
  return out;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  std::u32string a = scalars(a_text), b = scalars(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t range = std::max(a.size(), b.size()) / 2;
  // Lengths up to 1 halve to 0, where subtracting 1 would wrap size_t; lengths 6 and 5 give a
  // window of 2.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_used(a.size()), b_used(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0, hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t half_transpositions = 0, k = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_used[i]) continue;
    while (!b_used[k]) ++k;
    if (a[i] != b[k]) ++half_transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  // One swap shows up as two mismatches, hence the halving: "abdc" against "abcd" has m = 4 and t
  // = 1, so the score is (1 + 1 + 0.75) / 3, about 0.917.
  double t = static_cast<double>(half_transpositions / 2);
  return (m / a.size() + m / b.size() + (m - t) / m) / 3.0;
}

std::string best_match(std::string_view given, const std::vector<std::string_view>& candidates) {
  double best = 0.7;
  std::string found;
  for (auto c : candidates) {
    double score = jaro(given, c);
    if (score > best) {
      best = score;
      found = std::string(c);
    }
  }
  return found;
}

}  // namespace qb::cli
