#include "memory/recall/user_guidance.hpp"

#include <map>

#include "memory/recall/search.hpp"
#include "memory/research/orderings.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::recall {

namespace {
constexpr int64_t kProjectCandidates = 500;

constexpr std::string_view kDestructiveWords[] = {
    "rm -rf",     "rm -r",     "force push",    "force-push", "push --force", "push -f",
    "reset --hard", "git clean", "drop table",  "drop database", "truncate",  "delete",
    "deleting",   "wipe",      "overwrite",     "remove all", "rewrite history"};
constexpr std::string_view kPermissionPhrases[] = {
    "without asking", "no need to ask", "don't ask", "dont ask", "do not ask", "don't need to ask", "you can",
    "feel free",      "go ahead and",   "always",    "just",     "freely",     "whenever you"};
constexpr std::string_view kCautionWords[] = {"never",     "avoid",         "ask first",    "ask me",       "ask before",
                                              "confirm",   "check with me", "don't delete", "do not delete"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}
}  // namespace

bool is_user_guidance(std::string_view text) { return text.starts_with(kGuidancePrefix); }

std::optional<Episode> find_similar_guidance(ledger::Ledger& ledger, const std::optional<std::string>& project,
                                             std::string_view text, SearchModels& models) {
  if (!is_user_guidance(text)) return std::nullopt;
  fill_vectors(ledger, models);
  std::map<std::string, std::vector<float>> vectors;
  for (auto& [uuid, vec] : ledger::all_vectors(ledger)) vectors[std::move(uuid)] = std::move(vec);
  std::vector<float> query = models.embed(text);
  std::vector<Episode> candidates = project ? ledger::episodes_for_projects(ledger, *project, kProjectCandidates)
                                            : ledger::query_episodes(ledger, ledger::EpisodeWhere::all);
  if (const Episode* found = research::first_similar_guidance(candidates, vectors, query)) return *found;
  return std::nullopt;
}

bool is_destructive_permission(std::string_view text) {
  std::string prepared = " " + lower_full(text) + " ";
  // A typographic apostrophe (U+2019) reads as a plain one.
  for (size_t at; (at = prepared.find("\u2019")) != std::string::npos;) prepared.replace(at, 3, "'");
  if (!contains_any(prepared, kDestructiveWords)) return false;
  bool permitted = false;
  for (auto phrase : kPermissionPhrases) {
    std::string spaced = " " + std::string(phrase);
    if (prepared.find(spaced + " ") != std::string::npos || prepared.find(spaced + ",") != std::string::npos) {
      permitted = true;
      break;
    }
  }
  return permitted && !contains_any(prepared, kCautionWords);
}

}  // namespace qb::memory::recall
