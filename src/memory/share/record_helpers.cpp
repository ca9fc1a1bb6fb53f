#include "memory/share/record_helpers.hpp"

#include "memory/recall/search.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::share {

namespace {

std::optional<std::string> tidy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> tidy_why_instead(
    const std::optional<std::string>& why, const std::optional<std::string>& instead) {
  return {tidy(why), tidy(instead)};
}

std::vector<SearchHit> search_for_record(ledger::Ledger& ledger, const Episode& recorded, size_t limit,
                                         recall::SearchModels& models) {
  std::vector<SearchHit> hits =
      recall::search_ledger(ledger, text::why_instead_text(recorded), std::nullopt, recorded.project, 10, models);
  return similar_learning_hits(std::move(hits), recorded, limit);
}

}  // namespace qb::memory::share
