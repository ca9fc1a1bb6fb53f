/*
 * Prepares what accompanies a recorded learning: its tidied reason and alternative, and the
 * similar learnings already in the ledger.
 */
#include "memory/summary/record_helpers.hpp"

#include "memory/recall/search.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::summary {

std::pair<std::optional<std::string>, std::optional<std::string>> tidy_why_instead(
    const std::optional<std::string>& why, const std::optional<std::string>& instead) {
  auto tidy = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    // The view points into the caller's string, so the result is copied out. "  use tar \n"
    // becomes "use tar"; blank text counts as absent.
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  return {tidy(why), tidy(instead)};
}

std::vector<research::SearchHit> search_for_record(ledger::Ledger& ledger, const Episode& recorded, size_t n,
                                         recall::SearchModels& models) {
  // Ten hits are requested whatever `n` is, before the similarity step narrows them.
  std::vector<research::SearchHit> hits =
      recall::search_ledger(ledger, text::why_instead_text(recorded), std::nullopt, recorded.project, 10, models);
  return research::similar_learning_hits(std::move(hits), recorded, n);
}

}  // namespace qb::memory::summary
