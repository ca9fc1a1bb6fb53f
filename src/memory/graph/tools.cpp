/*
 * Turns learnings into episodes for the graph server, and the server's JSON answers back into
 * plain C++ values. Each operation builds an argument object and passes it to graph_call_tool on
 * an open client. Where a list is expected, two lenient helpers read the result, so a malformed
 * answer gives fewer or no results instead of an error here. No state is kept between operations,
 * and failures of the call itself pass to the caller, since nothing here catches them.
 */
#include "memory/graph/tools.hpp"

#include <fmt/format.h>

#include "memory/text/episode_text.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::memory::graph {

namespace {

// The list member `name` of a tool value; missing or mistyped reads as empty.
const Json& list_member(const Json& value, std::string_view name) {
  // Static because a reference to it is returned. A list that is found is returned as a reference
  // into `value`, so the callers keep the tool's answer in a local while they loop over it.
  static const Json empty = Json::array();
  if (!value.is_object()) return empty;
  auto it = value.find(std::string(name));
  return it != value.end() && it->is_array() ? *it : empty;
}

std::optional<std::string> text_member(const Json& element, std::string_view name) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(std::string(name));
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string episode_body_text(const Episode& e) {
  const std::string full = text::why_instead_text(e);
  if (e.project) return fmt::format("[{}] In project {}, {} noted: {}", word(e.kind), *e.project, e.author, full);
  return fmt::format("[{}] {} noted: {}", word(e.kind), e.author, full);
}

Json add_memory_arguments(const Episode& e) {
  // Duplicate removal groups episodes by the uuid after the last "ep-" of the name, so the uuid
  // has to stay at the end and a change of this format must be made there too.
  return Json{{"name", fmt::format("{} ep-{}", word(e.kind), e.uuid)},
              {"episode_body", episode_body_text(e)},
              {"group_id", word(e.space)},
              {"source", "text"},
              {"source_description", fmt::format("quillbarrow {} learning ({})", word(e.space), word(e.kind))},
              {"reference_time", e.created_at}};
}

void graph_add_memory(GraphClient& client, const Episode& episode) {
  graph_call_tool(client, "add_memory", add_memory_arguments(episode));
}

std::vector<std::string> graph_search_facts(GraphClient& client, std::string_view query,
                                            const std::vector<std::string>& groups, uint64_t max_facts) {
  Json value = graph_call_tool(client, "search_memory_facts",
                               Json{{"query", query}, {"group_ids", groups}, {"max_facts", max_facts}});
  std::vector<std::string> facts;
  // An element without a text "fact" is skipped, so fewer facts than the server sent can come
  // back.
  for (const auto& element : list_member(value, "facts"))
    if (auto fact = text_member(element, "fact")) facts.push_back(std::move(*fact));
  return facts;
}

std::vector<GraphNode> graph_search_nodes(GraphClient& client, std::string_view query,
                                          const std::vector<std::string>& groups, uint64_t max_nodes) {
  Json value = graph_call_tool(client, "search_nodes",
                               Json{{"query", query}, {"group_ids", groups}, {"max_nodes", max_nodes}});
  std::vector<GraphNode> nodes;
  // A node needs a name; a missing summary becomes empty.
  for (const auto& element : list_member(value, "nodes"))
    if (auto name = text_member(element, "name"))
      nodes.push_back({std::move(*name), text_member(element, "summary").value_or("")});
  return nodes;
}

std::vector<GraphEpisode> graph_get_episodes(GraphClient& client, std::string_view group, uint64_t max_episodes) {
  Json value = graph_call_tool(client, "get_episodes",
                               Json{{"group_ids", Json::array({group})}, {"max_episodes", max_episodes}});
  std::vector<GraphEpisode> episodes;
  for (const auto& element : list_member(value, "episodes")) {
    auto uuid = text_member(element, "uuid");
    auto name = text_member(element, "name");
    // Deleting needs the uuid and finding duplicates needs the name, so an entry lacking either is
    // dropped; a missing created_at is kept as empty text.
    if (uuid && name)
      episodes.push_back({std::move(*uuid), std::move(*name), text_member(element, "created_at").value_or("")});
  }
  return episodes;
}

std::vector<std::string> graph_episode_names(GraphClient& client, std::string_view group, uint64_t max_episodes) {
  std::vector<std::string> names;
  // The loop keeps the returned list alive, so the names can be moved out of it.
  for (auto& episode : graph_get_episodes(client, group, max_episodes)) names.push_back(std::move(episode.name));
  return names;
}

void graph_delete_episode(GraphClient& client, std::string_view uuid, std::string_view group) {
  graph_call_tool(client, "delete_episode", Json{{"uuid", uuid}, {"group_id", group}});
}

Json graph_status(GraphClient& client) { return graph_call_tool(client, "get_status", Json::object()); }

std::vector<std::string> graph_recall_facts(const settings::MemoryConfig& config, const std::string& query) {
  GraphClient client = graph_enabled(config);
  return graph_search_facts(client, query, {"private", "team"}, 8);
}

}  // namespace qb::memory::graph
