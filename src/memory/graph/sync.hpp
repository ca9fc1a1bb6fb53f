// Bringing the graph memory up to date with the ledger: every learning not yet in the graph is
// sent, those the server has taken in are confirmed, those it never stored are sent again after
// the resend window, and duplicate episodes of one learning are removed.
#pragma once

#include <cstdint>
#include <vector>

#include "memory/graph/client.hpp"
#include "memory/graph/tools.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::graph {

struct GraphSyncStats {
  uint64_t sent = 0;
  uint64_t confirmed = 0;
  uint64_t extracting = 0;
  uint64_t removed = 0;
};

// One run over the ledger's ingest queue; a failed send stops it with "sent {} of {}".
GraphSyncStats graph_add_episodes(const settings::MemoryConfig& config, ledger::Ledger& ledger);
// Deletes the extra episodes of each learning in "private", then "team"; returns how many.
uint64_t graph_remove_duplicates(GraphClient& client);
// Of each group of episodes with the same learning uuid after their last "ep-", all but the
// earliest (created_at, then uuid).
std::vector<GraphEpisode> duplicate_graph_episodes(const std::vector<GraphEpisode>& episodes);
// The learning uuid an episode name ends with, as written, when it parses as a UUID.
std::optional<std::string> duplicate_key(std::string_view name);

}  // namespace qb::memory::graph
