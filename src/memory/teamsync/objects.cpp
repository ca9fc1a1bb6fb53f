/*
 * Builds the names and key prefixes of team storage objects and turns the counters of a sync run
 * into one line of text. These are plain text functions without shared state, apart from the clock
 * read for the date in a file name.
 */
#include "memory/teamsync/objects.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/time.hpp"

namespace qb::memory::teamsync {

std::string batch_file_name(std::string_view id) {
  return fmt::format("{}-{}.jsonl", date_text(now()), id);
}

// The closing slash keeps keys of team "ab" from matching the prefix of team "a".
std::string team_prefix(std::string_view team) { return fmt::format("team/{}/", team); }

// The result points into the key, so the key's text must outlive it. A key without a slash comes
// back whole, and one ending in a slash gives an empty name.
std::string_view key_file_name(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string sync_report(const TeamSyncReport& r) {
  std::vector<std::string> parts{fmt::format("listed {} objects, downloaded {}, {} new episodes ({} already known)",
                                             r.listed, r.downloaded, r.new_episodes, r.already_known)};
  if (r.bootstrapped_from) parts.push_back("bootstrapped from " + *r.bootstrapped_from);
  if (!r.pushed.empty()) parts.push_back(fmt::format("pushed {}", fmt::join(r.pushed, ", ")));
  if (r.queued != 0) parts.push_back(fmt::format("{} batch(es) queued for the next attempt", r.queued));
  if (r.snapshot) parts.push_back("snapshot " + *r.snapshot);
  for (const auto& note : r.notes) parts.push_back("offline: " + note);
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace qb::memory::teamsync
