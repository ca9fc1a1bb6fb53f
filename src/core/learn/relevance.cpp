/*
 * Ranks stored patterns for a text and tests whether a pattern's scope fits a context.
 * relevant_patterns takes the nearest patterns by embedding, filters them by similarity, status
 * and pattern_applies, and sorts what is left by a score that includes confidence. reflect_episode
 * calls pattern_applies directly, so a change to the scope test affects both planning and
 * reflection.
 */
#include "core/learn/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/embed/embedder.hpp"
#include "core/learn/text_util.hpp"

namespace qb::core::learn {

namespace {

// A word is an unbroken run of letters and digits: "go" is found in "go-lang" but not in "golang".
// An empty word would match at the first separator, so the caller rules it out.
bool has_word(std::string_view text, std::string_view word) {
  std::string current;
  for (const CodePoint& cp : code_points(text)) {
    if (is_letter_or_digit(cp.value)) {
      current.append(text.substr(cp.offset, cp.length));
    } else {
      if (current == word) return true;
      current.clear();
    }
  }
  return current == word;
}

// A strict weak order that agrees with the IEEE total order (larger first).
int32_t total_order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // Negative values get negative keys that fall as the magnitude grows; -0.0 becomes -1, just
  // below the 0 of +0.0.
  return bits < 0 ? ~(bits & 0x7fffffff) : bits;
}

}  // namespace

bool pattern_applies(const llm::PatternContext& context, const store::Pattern& pattern) {
  const std::string s = lower_full(pattern.scope_value);
  switch (pattern.scope) {
    case store::Scope::global:
      return true;
    case store::Scope::repo:
      return context.repo && lower_full(*context.repo) == s;
    case store::Scope::language: {
      for (const std::string& l : context.languages)
        if (lower_full(l) == s) return true;
      return !s.empty() && has_word(lower_full(context.text), s);
    }
    case store::Scope::site:
      // An empty value would be found in any text, so it is refused first. The match is a plain
      // substring, so the value also counts inside a longer host name.
      return !s.empty() && lower_full(context.text).find(s) != std::string::npos;
  }
  return false;
}

std::vector<PatternHit> relevant_patterns(store::Store& store, std::string_view text, const llm::PatternContext& context,
                                          size_t limit) {
  const std::vector<float> v = embed::embed(text);
  struct Scored {
    PatternHit hit;
    int32_t key;
  };
  std::vector<Scored> kept;
  for (PatternHit& hit : nearest_patterns(store, v, 50)) {
    if (!(hit.similarity >= 0.25f)) continue;
    if (hit.pattern.status == store::PatternStatus::rejected) continue;
    if (!pattern_applies(context, hit.pattern)) continue;
    // Confidence moves the score between 70% and 100% of the similarity: 0.8 with confidence 0
    // gives 0.56 and ranks below 0.6 with confidence 1.
    const float score = hit.similarity * (0.7f + 0.3f * static_cast<float>(hit.pattern.confidence));
    kept.push_back(Scored{std::move(hit), total_order_key(score)});
  }
  // Stable, so equal scores keep the order in which nearest_patterns gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.key > b.key; });
  std::vector<PatternHit> out;
  for (size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(std::move(kept[i].hit));
  return out;
}

}  // namespace qb::core::learn
