// Topics: learnings grouped around leaders by vector similarity, each group labelled with the
// words its members share that are rarest among all learnings.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "memory/letters.hpp"
#include "memory/maintain/marks.hpp"
#include "memory/maintain/similarity.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::maintain {
namespace {

constexpr float kTopicSimilarity = 0.5f;

const std::unordered_set<std::string_view>& stop_words() {
  // Built once, on first use. The entries are lower case and matched exactly, so topic_words
  // lower-cases a word before it is tested.
  static const std::unordered_set<std::string_view> words = {
      "the",    "and",     "for",     "with",   "that",  "this",  "from",  "into",    "when",  "then",
      "than",   "not",     "but",     "are",    "was",   "were",  "has",   "have",    "had",   "use",
      "uses",   "used",    "using",   "its",    "it's",  "you",   "your",  "our",     "can",   "will",
      "why",    "failed",  "instead", "worked", "only",  "also",  "all",   "any",     "one",   "two",
      "via",    "per",     "out",     "too",    "does",  "don't", "doesn't", "after", "before", "because",
      "they",   "them",    "there",   "here",   "what",  "which", "must",  "fail",    "fails", "older",
      "auto",   "now",     "new",     "need",   "needs", "make",  "makes", "get",     "gets",  "set",
      "sets",   "run",     "runs",    "add",    "added", "adds",  "keep",  "keeps",   "way",   "work",
      "works",  "first",   "last",    "each",   "every", "both",  "other", "same",    "like",  "just"};
  return words;
}

// The length and the digit share are counted in bytes, the first letter is decoded as a whole
// character. "utf8" passes, as 1 * 3 < 4; "abc123" fails, as 3 * 3 is not below 6.
bool is_telling(std::string_view word) {
  if (word.size() < 3) return false;
  size_t i = 0;
  if (!is_alphabetic(next_char(word, i))) return false;
  size_t digits = std::count_if(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits * 3 < word.size() && !stop_words().contains(word);
}

}  // namespace

std::set<std::string, std::less<>> topic_words(std::string_view text) {
  std::set<std::string, std::less<>> out;
  // Inner "-" and "_" hold compounds together, and the trimming below drops them at the ends:
  // "--dry-run" becomes "dry-run".
  auto in_word = [](char32_t c) { return c == '_' || c == '-' || is_alphanumeric(c); };
  for (std::string_view run : runs_of(text, in_word)) {
    while (!run.empty() && (run.front() == '-' || run.front() == '_')) run.remove_prefix(1);
    while (!run.empty() && (run.back() == '-' || run.back() == '_')) run.remove_suffix(1);
    std::string word = lower_full(run);
    if (is_telling(word)) out.insert(std::move(word));
  }
  return out;
}

std::string_view headline(std::string_view text) {
  // With none of the three characters present, find_first_of gives npos and the whole text stays.
  // A dot inside a name cuts too: "Bump v1.2 first" leaves "Bump v1".
  text = text.substr(0, text.find_first_of("\n.:"));
  size_t words = 0, i = 0;
  bool in_word = false;
  while (i < text.size()) {
    // The position before next_char moves i on, so that the cut below leaves out the white space
    // itself.
    size_t at = i;
    bool space = is_white_space(next_char(text, i));
    if (!space && !in_word) ++words;
    // The cut falls at the first white space after the twelfth word; a text that ends with that
    // word is returned whole.
    if (space && in_word && words == 12) return text.substr(0, at);
    in_word = !space;
  }
  return text;
}

Topics find_topics(const VectorList& vectors, const TextMap& duplicates, const EpisodeMap& episodes,
                   const TextMap& episode_sessions) {
  // The pointers refer into the caller's vectors and episodes. A candidate has the same position
  // here as its vector has in rows, which lets the positions from leader_groups index both.
  struct Candidate {
    const std::string* uuid;
    const Episode* episode;
    std::set<std::string, std::less<>> words;
  };
  std::vector<Candidate> candidates;
  std::vector<const std::vector<float>*> rows;
  for (const auto& [uuid, vec] : vectors) {
    if (duplicates.contains(uuid)) continue;
    // Every vector must have its episode in the map, as the result of find is used unchecked;
    // run_upkeep drops the others beforehand.
    const Episode& e = episodes.find(uuid)->second;
    candidates.push_back({&uuid, &e, topic_words(text::why_instead_text(e))});
    rows.push_back(&vec);
  }

  // Groups in the order their leaders came; members in list order.
  std::vector<size_t> leader_of = leader_groups(rows, kTopicSimilarity);
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<size_t, size_t> group_of_leader;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // groups.size() is the index the next group will get. It is stored only when this leader is
    // new, and the group is then appended at once to keep index and list in step.
    auto [it, fresh] = group_of_leader.try_emplace(leader_of[i], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  // The number of candidates holding each word; a candidate's words form a set, so repeats within
  // one learning count once. The keys are views into those sets, so candidates must not change
  // from here on.
  std::unordered_map<std::string_view, size_t> df;
  for (const auto& c : candidates)
    for (const auto& w : c.words) ++df[w];
  const double corpus = static_cast<double>(std::max<size_t>(candidates.size(), 1));

  std::unordered_map<std::string_view, std::vector<std::string_view>> duplicates_of;  // kept -> duplicates
  for (const auto& [dup, keep] : duplicates) duplicates_of[keep].push_back(dup);

  Topics out;
  for (const auto& group : groups) {
    std::map<std::string_view, std::pair<double, size_t>> weights;  // word -> (weight, members holding it)
    for (size_t m : group) {
      const auto head = topic_words(headline(candidates[m].episode->text));
      for (const auto& w : candidates[m].words) {
        auto& [weight, holders] = weights[w];
        // A word in the learning's headline counts double: one member with it there and one with
        // it only in the body give a weight of 3.
        weight += head.contains(w) ? 2.0 : 1.0;
        ++holders;
      }
    }
    // A label word must be shared by two members. A group of one needs just its own, since it can
    // still become a recurring topic through its duplicates and then wants a label.
    const size_t need = std::min<size_t>(group.size(), 2);
    std::vector<std::pair<double, std::string_view>> scored;
    for (const auto& [w, wh] : weights) {
      if (wh.second < need) continue;
      // Rare words score higher: with 100 candidates, a word held by 4 gets ln(25), about 3.2, and
      // a weight of 3 makes 9.7. A word held by all would get ln(1) = 0; the floor of 0.1 keeps
      // its weight counting in the ranking.
      double idf = std::max(std::log(corpus / static_cast<double>(std::max<size_t>(df[w], 1))), 0.1);
      scored.emplace_back(wh.first * idf, w);
    }
    // Equal scores fall back to byte order of the words, so the same input gives the same label on
    // each run.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::string label;
    for (size_t k = 0; k < scored.size() && k < 3; ++k) label += (k ? " \u00b7 " : "") + std::string(scored[k].second);

    if (group.size() >= 2) {
      // The group counts even when no word qualified and its members get no label.
      ++out.count;
      if (!label.empty())
        for (size_t m : group) out.labels[*candidates[m].uuid] = label;
    }

    std::set<std::string_view> sessions;
    size_t dup_count = 0;
    auto add_session = [&](std::string_view uuid) {
      if (auto s = episode_sessions.find(uuid); s != episode_sessions.end()) sessions.insert(s->second);
    };
    // Duplicates were left out of the grouping, but each one is another time the learning came up,
    // so they and their sessions are added back here.
    for (size_t m : group) {
      add_session(*candidates[m].uuid);
      if (auto d = duplicates_of.find(*candidates[m].uuid); d != duplicates_of.end()) {
        dup_count += d->second.size();
        for (auto dup : d->second) add_session(dup);
      }
    }
    // A single kept learning with two duplicates qualifies, as 1 + 2 = 3, provided the three come
    // from at least two sessions.
    if (group.size() + dup_count >= 3 && sessions.size() >= 2) {
      RecurringTopic topic{label, {}};
      for (size_t k = 0; k < group.size() && k < 3; ++k)
        topic.samples.push_back(text::why_instead_text(*candidates[group[k]].episode));
      out.recurring.push_back(std::move(topic));
    }
  }
  return out;
}

}  // namespace qb::memory::maintain
