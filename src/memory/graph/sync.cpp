/*
 * Brings the ledger's queue of learnings to the graph server and clears duplicate episodes there.
 * An item is marked attempted before it is sent and done only when a later run finds its uuid
 * among the server's episode names. An attempted item that is not found waits until the resend
 * window has passed and is then sent again. Duplicates are removed before the queue is worked
 * through, and the first send that finally fails ends the run.
 */
#include "memory/graph/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"
#include "platform/time.hpp"

namespace qb::memory::graph {

namespace {

// Upper limit for each listing asked of the server; episodes beyond it are seen neither as
// duplicates nor as confirmations.
constexpr uint64_t kMaxListed = 10000;

bool hex_run(std::string_view text, size_t at, size_t count) {
  // The length check comes first, so a short text returns false instead of being read past its
  // end.
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool hyphenated_uuid(std::string_view t) {
  return t.size() == 36 && hex_run(t, 0, 8) && t[8] == '-' && hex_run(t, 9, 4) && t[13] == '-' && hex_run(t, 14, 4) &&
         t[18] == '-' && hex_run(t, 19, 4) && t[23] == '-' && hex_run(t, 24, 12);
}

// Accepts four spellings: 32 plain digits, the 36-character hyphenated form, that form in braces
// (38), and that form after "urn:uuid:".
bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) return hex_run(t, 0, 32);
  if (hyphenated_uuid(t)) return true;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated_uuid(t.substr(1, 36));
  if (t.starts_with("urn:uuid:")) return hyphenated_uuid(t.substr(9));
  return false;
}

// Sends one learning, once more after the pause unless refused.
void send_with_retry(GraphClient& client, const Episode& episode) {
  try {
    graph_add_memory(client, episode);
    return;
  } catch (const std::exception& e) {
    if (!io::worth_retrying(e)) throw;
  }
  std::this_thread::sleep_for(io::kRetryPause);
  try {
    graph_add_memory(client, episode);
  } catch (Error& e) {
    e.context("graphiti add_memory");
    throw;
  }
}

}  // namespace

std::optional<std::string> duplicate_key(std::string_view name) {
  // The last "ep-" is the right one: `p` is no hex digit, so the marker cannot occur inside the
  // uuid itself. Everything after it must be a uuid, or the name has no key and its episode is
  // never treated as a duplicate.
  size_t at = name.rfind("ep-");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 3);
  if (!is_uuid_text(rest)) return std::nullopt;
  return std::string(rest);
}

std::vector<GraphEpisode> duplicate_graph_episodes(const std::vector<GraphEpisode>& episodes) {
  // The groups point into `episodes`, which must stay unchanged until the extras are copied out.
  std::map<std::string, std::vector<const GraphEpisode*>> groups;
  for (const auto& episode : episodes)
    if (auto key = duplicate_key(episode.name)) groups[*key].push_back(&episode);
  std::vector<GraphEpisode> extra;
  for (auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    // The earliest copy is kept and the rest are returned. Times are compared as text, and the
    // uuid breaks ties, so the choice does not depend on the listing order. Of three copies, two
    // come back as extra.
    std::stable_sort(group.begin(), group.end(), [](const GraphEpisode* a, const GraphEpisode* b) {
      return std::tie(a->created_at, a->uuid) < std::tie(b->created_at, b->uuid);
    });
    for (size_t i = 1; i < group.size(); ++i) extra.push_back(*group[i]);
  }
  return extra;
}

uint64_t graph_remove_duplicates(GraphClient& client) {
  uint64_t removed = 0;
  // Each group is checked by itself, so one learning present in both is not a duplicate.
  for (std::string_view group : {"private", "team"}) {
    auto extra = duplicate_graph_episodes(graph_get_episodes(client, group, kMaxListed));
    removed += extra.size();
    for (const auto& episode : extra) graph_delete_episode(client, episode.uuid, group);
  }
  return removed;
}

GraphSyncStats graph_add_episodes(const settings::MemoryConfig& config, ledger::Ledger& ledger) {
  auto queue = ledger::ingest_queue(ledger);
  GraphClient client = graph_enabled(config);
  GraphSyncStats stats;
  stats.removed = graph_remove_duplicates(client);
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  const int64_t now_s = unix_seconds(now());
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(config.resend_after).count();
  for (const auto& item : queue) {
    const Episode& e = item.episode;
    // An attempted item was marked by an earlier run, and its outcome is unknown until the
    // server's names are checked.
    if (item.state == ledger::IngestState::attempted) {
      const std::string group(word(e.space));
      auto cached = names.find(group);
      // Names are fetched at most once per group, and only if an attempted item needs them.
      if (cached == names.end()) cached = names.emplace(group, graph_episode_names(client, group, kMaxListed)).first;
      const bool found = std::any_of(cached->second.begin(), cached->second.end(),
                                     [&](const std::string& name) { return name.ends_with(e.uuid); });
      if (found) {
        ledger::set_ingest_state(ledger, e.uuid, ledger::IngestState::done);
        ++stats.confirmed;
        continue;
      }
      // Without a time that parses and contains a "T", the wait cannot be measured and the item is
      // sent again.
      if (item.ingest_at) {
        if (auto at = parse_time(*item.ingest_at); at && item.ingest_at->find('T') != std::string::npos) {
          const int64_t elapsed = now_s - unix_seconds(*at);
          // With a window of 3600 seconds, an item tried 600 seconds ago is left for a later run
          // and one tried 4000 seconds ago is sent again. A negative value means the clock went
          // back, and the item waits as well.
          if (elapsed < 0 || elapsed < window) {
            ++stats.extracting;
            continue;
          }
        }
      }
    }
    // Must precede the send: if the process stops in between, the next run looks for the episode
    // first instead of sending it blindly. The item stays attempted even after a successful send.
    ledger::set_ingest_state(ledger, e.uuid, ledger::IngestState::attempted);
    try {
      send_with_retry(client, e);
    } catch (Error& error) {
      // The total is the whole queue, including items confirmed or left waiting, not just those
      // due for sending.
      error.context(fmt::format("sent {} of {}", stats.sent, queue.size()));
      throw;
    }
    ++stats.sent;
  }
  return stats;
}

}  // namespace qb::memory::graph
