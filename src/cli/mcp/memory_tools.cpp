/*
 * Three handlers let the agent keep a learning, search the learnings and look up earlier research.
 * Each reads its arguments, then loads the config and opens the ledger afresh, so no state is
 * carried from call to call and the server object is not used. The ledger comes first and the
 * memory graph is an addition: recording goes on when adding to the graph throws, and a search
 * that cannot create its graph client still returns the learnings. Use counts and served marks are
 * written in try blocks that swallow their errors.
 */
#include "cli/mcp/memory_tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/commands/learning_space.hpp"
#include "cli/mcp/arguments.hpp"
#include "memory/graph/client.hpp"
#include "memory/graph/sync.hpp"
#include "memory/graph/tools.hpp"
#include "memory/guidance.hpp"
#include "memory/learnlog/earlier_research.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/recall/research_label.hpp"
#include "memory/recall/search.hpp"
#include "memory/research/record.hpp"
#include "memory/settings/config.hpp"
#include "memory/share/learning_marks.hpp"
#include "memory/share/record_learning.hpp"
#include "memory/summary/record_helpers.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/text/enum_words.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli::mcp {

namespace {

namespace mem = qb::memory;
using nlohmann::json;

// Sent as "note" only together with a non-empty "similar" list, whose ids are the ones the agent
// is to pass back in supersedes.
constexpr std::string_view kSimilarNote =
    "These learnings already kept are close to the new one. If the new one replaces any (it corrects or updates "
    "it), call memory_record again with the same text and supersedes: [their ids]; the same text is not stored "
    "twice. Otherwise nothing more is needed.";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that the lossy conversion had to change was not valid UTF-8 and counts as unset.
  // nlohmann::json throws when it dumps such bytes as a string.
  if (!value || utf8_lossy(value) != value) return std::nullopt;
  return std::string(value);
}

// An unreadable working directory and a failed project lookup both give nullopt, so the tools go
// on without a project instead of failing.
std::optional<std::string> current_project() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  try {
    return mem::ledger::project_of_dir(cwd);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The mask holds the features that are off, so a set bit means the graph must not be used.
bool graph_off(const mem::settings::MemoryConfig& config) {
  return config.features_off & mem::settings::feature_bit(mem::settings::AgentFeature::memory_graph);
}

std::optional<mem::Space> optional_space(const json& args) {
  const std::optional<std::string> text = optional_text(args, "space");
  if (!text) return std::nullopt;
  return mem::parse_space(*text);
}

// A lone string is taken as a list of one id, and null as no ids. An array must hold strings
// throughout: ["k3x9qa", 7] is refused as a whole, while [] passes, since all_of is true for an
// empty range.
std::vector<std::string> supersedes_ids(const json& args) {
  const json& given = Arguments(args, kOptionalArguments).value("supersedes");
  if (given.is_null()) return {};
  if (given.is_string()) return {given.get<std::string>()};
  std::vector<std::string> ids;
  if (given.is_array() && std::all_of(given.begin(), given.end(), [](const json& v) { return v.is_string(); })) {
    for (const json& v : given) ids.push_back(v.get<std::string>());
    return ids;
  }
  fail("supersedes must be a list of learning ids");
}

}  // namespace

json memory_record_tool(McpServer&, const json& args) {
  // Every argument is read before anything is stored, so a bad one leaves no trace.
  const Arguments given(args, kOptionalArguments);
  // "content" is accepted as another name for "text", but only when "text" is absent. With both or
  // neither given, "text" is the one read.
  const std::string text = required_text(args, !given.find("text") && given.find("content") ? "content" : "text");
  const std::optional<mem::Space> space = optional_space(args);
  const mem::Kind kind = mem::parse_kind(optional_text(args, "kind").value_or("note"));
  std::optional<std::string> project = optional_text(args, "project");
  auto [why, instead] = mem::summary::tidy_why_instead(optional_text(args, "why"), optional_text(args, "instead"));
  const std::optional<std::string> team = optional_text(args, "team");
  const std::vector<std::string> supersedes = supersedes_ids(args);

  const mem::settings::MemoryConfig config = mem::settings::load_memory_config();
  mem::ledger::Ledger ledger = mem::ledger::open_ledger(mem::settings::ledger_path(config));
  // A project named by the caller wins over the one found from the working directory.
  if (!project) project = current_project();
  const std::optional<std::string> session = env_text("CLAUDE_CODE_SESSION_ID");

  // The placement is settled before the episode is made: its shared value goes into the request,
  // its team_id onto the episode, and its explanation to the agent as "sync".
  const commands::LearningPlacement placement = commands::explain_learning_space(config, ledger, space, team, text);
  mem::share::LearningRequest request{placement.shared, kind, project, text, why, instead, session};
  mem::Episode episode = mem::share::share_or_refuse(config, ledger, request);

  std::optional<std::string> agent = env_text("QB_AGENT_ENGINE");
  // An empty engine name and "claude" both count as no agent, so the field is filled only for
  // other engines.
  if (agent && (agent->empty() || *agent == "claude")) agent.reset();
  // Team and agent are not part of the request, so they are set on the returned episode and
  // written back. This has to come before the graph step, which is handed the ledger and not this
  // episode.
  if (placement.team_id || agent) {
    episode.team = placement.team_id;
    episode.agent = agent;
    mem::ledger::update_episode_json(ledger, episode);
  }

  std::string graph = "kept in the local ledger (the memory graph is turned off)";
  if (!graph_off(config)) {
    // A graph error becomes text in the reply instead of failing the call, because the learning is
    // already in the ledger.
    try {
      mem::graph::graph_add_episodes(config, ledger);
      graph = "added to the memory graph";
    } catch (const std::exception& e) {
      graph = "memory graph offline, queued: " + chain_text(e);
    }
  }

  // Recording the same text again can lead back to an episode that is itself in the list, and a
  // learning must not replace itself. With supersedes [a, b] and an episode whose id is b, only a
  // is replaced.
  for (const std::string& old : supersedes)
    if (old != episode.uuid)
      mem::share::supersede_learning(ledger, old, episode, "replaced by a newer learning when it was recorded");

  std::vector<mem::research::SearchHit> close;
  try {
    close = mem::summary::search_for_record(ledger, episode, 3);
  } catch (const std::exception&) {
    // Similar learnings are a hint; the learning is stored either way.
  }
  json similar = json::array();
  for (const mem::research::SearchHit& hit : close) {
    // Ids the caller has already named are left out, so the agent is not asked about them again.
    // If three hits come back and one was named, two remain.
    if (std::find(supersedes.begin(), supersedes.end(), hit.episode.uuid) != supersedes.end()) continue;
    similar.push_back({{"id", hit.episode.uuid},
                       {"kind", word(hit.episode.kind)},
                       {"text", mem::text::why_instead_text(mem::text::shown(hit.episode))},
                       {"created_at", hit.episode.created_at}});
  }

  json reply = {{"episode", mem::episode_to_value(episode)}, {"graph", graph}, {"sync", placement.explanation}};
  if (!supersedes.empty()) reply["superseded"] = supersedes;
  if (!similar.empty()) {
    reply["similar"] = std::move(similar);
    reply["note"] = kSimilarNote;
  }
  return reply;
}

// The reply grows in stages: learnings from the ledger, then facts from the graph, then entities
// if asked for. With the graph turned off it ends after the learnings; if the client cannot be
// created, a "graph" key says why.
json memory_search_tool(McpServer&, const json& args) {
  const std::string query = required_text(args, "query");
  const std::optional<mem::Space> space = optional_space(args);
  const uint64_t limit = bounded_count(args, "limit", 10, 30);
  const bool entities = Arguments(args, kOptionalArguments).flag("entities");

  const mem::settings::MemoryConfig config = mem::settings::load_memory_config();
  mem::ledger::Ledger ledger = mem::ledger::open_ledger(mem::settings::ledger_path(config));
  const std::vector<mem::research::SearchHit> hits =
      mem::recall::search_ledger(ledger, query, space, current_project(), limit);

  // Ids are gathered in the loop so that the use of all hits is recorded in one call after it.
  std::vector<std::string> uuids;
  json learnings = json::array();
  for (const mem::research::SearchHit& hit : hits) {
    const mem::Episode e = mem::text::shown(hit.episode);
    uuids.push_back(e.uuid);
    learnings.push_back({{"id", e.uuid},
                         {"text", mem::text::why_instead_text(e)},
                         {"kind", word(e.kind)},
                         {"space", word(e.space)},
                         {"author", e.author},
                         {"project", e.project ? json(*e.project) : json(nullptr)},
                         {"created_at", e.created_at},
                         {"older", hit.demoted}});
  }
  try {
    mem::ledger::record_episode_use(ledger, uuids, "search");
  } catch (const std::exception&) {
    // Counting uses is bookkeeping; the agent still gets its learnings.
  }
  json reply = {{"learnings", std::move(learnings)}};
  if (graph_off(config)) return reply;

  // Without a space both groups are searched; with one, only the group of that name.
  const std::vector<std::string> groups =
      space ? std::vector<std::string>{std::string(word(*space))} : std::vector<std::string>{"private", "team"};
  // Held in an optional because creating it may throw, while the searches after the try block
  // still need it.
  std::optional<mem::graph::GraphClient> client;
  try {
    client.emplace(mem::graph::graph_enabled(config));
  } catch (const std::exception& e) {
    reply["graph"] = "memory graph unreachable: " + chain_text(e);
    return reply;
  }

  json facts = json::array();
  std::vector<std::string> kept;
  for (const std::string& fact : mem::graph::graph_search_facts(*client, query, groups, limit)) {
    const std::string text(trim_white_space(fact));
    if (text.empty()) continue;
    // Each fact is compared with those already kept, so the first of several near duplicates stays
    // and the later ones are dropped.
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return mem::near_duplicate_text(k, text); }))
      continue;
    kept.push_back(text);
    facts.push_back(text);
  }
  reply["facts"] = std::move(facts);
  // Entities are capped at 5 whatever the limit: a limit of 10 asks for 5, a limit of 3 for 3.
  if (entities) {
    json nodes = json::array();
    for (const mem::graph::GraphNode& node :
         mem::graph::graph_search_nodes(*client, query, groups, std::min<uint64_t>(limit, 5)))
      nodes.push_back({{"name", node.name}, {"summary", node.summary}});
    reply["entities"] = std::move(nodes);
  }
  return reply;
}

json prior_work_tool(McpServer&, const json& args) {
  const std::string query = required_text(args, "query");
  const auto given = Arguments(args, kOptionalArguments).optional_count<uint64_t>("limit");
  // A count out of range is pulled in, not refused: 0 becomes 1 and 9 becomes 5. A missing one
  // gives 3.
  const uint64_t limit = given ? std::clamp<uint64_t>(*given, 1, 5) : 3;

  const mem::settings::MemoryConfig config = mem::settings::load_memory_config();
  mem::ledger::Ledger ledger = mem::ledger::open_ledger(mem::settings::ledger_path(config));
  const std::optional<std::string> session = env_text("CLAUDE_CODE_SESSION_ID");
  const auto matches = mem::learnlog::prior_research(ledger, query, current_project(), 0.55f, limit);

  json research = json::array();
  for (const auto& [r, similarity] : matches) {
    // The try is inside the loop, so one failed mark does not stop the later matches from being
    // marked and returned.
    try {
      mem::recall::record_research_served(ledger, r.learning, session, query, "tool");
    } catch (const std::exception&) {
      // The served mark is bookkeeping; the research is offered either way.
    }
    // source_url repeats the first entry of sources, or is null when there are none. Similarity is
    // rounded to two decimals: 0.876 becomes 0.88.
    research.push_back({{"question", r.question},
                        {"researched_at", mem::research::research_fetch_day(r)},
                        {"source_url", r.sources.empty() ? json(nullptr) : json(r.sources.front())},
                        {"days_ago", mem::research::research_age_days(r)},
                        {"conclusion", r.conclusion},
                        {"sources", r.sources},
                        {"searches", r.queries},
                        {"similarity", std::round(double(similarity) * 100.0) / 100.0}});
  }
  // Taken before the move below: the reply's note is built after research has been moved from,
  // when its contents can no longer be relied on.
  const bool found = !research.empty();
  return {{"research", std::move(research)},
          {"note", found ? "Earlier findings: check they still hold before relying on them."
                         : "Nothing researched on this recently."}};
}

}  // namespace qb::cli::mcp
