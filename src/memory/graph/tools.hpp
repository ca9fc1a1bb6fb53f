// Typed operations on the graph memory's tools, each one tools/call on an open client: storing a
// learning as an episode, searching facts and entities, listing and deleting episodes, the
// server's status, and the fact query recall runs on a thread of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory/episode.hpp"
#include "memory/graph/client.hpp"

namespace qb::memory::graph {

struct GraphEpisode {
  std::string uuid;
  std::string name;
  std::string created_at;  // empty when the server gives none
};
struct GraphNode {
  std::string name;
  std::string summary;
};

// "[{kind}] In project {project}, {author} noted: {full text}", or without the project part.
std::string episode_body_text(const Episode& episode);
// The add_memory arguments of a learning: name "{kind} ep-{uuid}", its space's group, ...
Json add_memory_arguments(const Episode& episode);

void graph_add_memory(GraphClient& client, const Episode& episode);
std::vector<std::string> graph_search_facts(GraphClient& client, std::string_view query,
                                            const std::vector<std::string>& groups, uint64_t max_facts);
std::vector<GraphNode> graph_search_nodes(GraphClient& client, std::string_view query,
                                          const std::vector<std::string>& groups, uint64_t max_nodes);
std::vector<GraphEpisode> graph_get_episodes(GraphClient& client, std::string_view group, uint64_t max_episodes);
std::vector<std::string> graph_episode_names(GraphClient& client, std::string_view group, uint64_t max_episodes);
void graph_delete_episode(GraphClient& client, std::string_view uuid, std::string_view group);
Json graph_status(GraphClient& client);

// Recall's graph query: connect, then at most 8 facts from "private" and "team". Throws what the
// client throws; recall runs it on its own thread under its budget.
std::vector<std::string> graph_recall_facts(const settings::MemoryConfig& config, const std::string& query);

}  // namespace qb::memory::graph
