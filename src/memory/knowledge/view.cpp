/*
 * Gathers the knowledge page's data from the ledger and the learning log. The stored learnings are
 * loaded once and those marked as duplicates set aside; the rest feed the counts, the weekly
 * growth and the trust summary, and their ranking feeds the graph and the top list. Between these
 * steps the learnings travel as pointers into the loaded vector, which must not change once the
 * pointers are taken. Research goes its own way, through the learning log, and joins the learnings
 * in the graph under shared project nodes.
 */
#include "memory/knowledge/view.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/knowledge/growth.hpp"
#include "memory/knowledge/reuse_counts.hpp"
#include "memory/knowledge/summary.hpp"
#include "memory/learnlog/filters.hpp"
#include "memory/learnlog/states.hpp"
#include "platform/proc/exit_soon.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::knowledge {

namespace {
constexpr size_t kRankedCap = 300;
constexpr size_t kResearchCap = 100;

struct Loaded {
  Episode episode;
  std::string origin;
};

// Learnings and research without a project share the bucket "other" with a project of that very
// name.
std::string project_name(const std::optional<std::string>& project) { return project ? *project : "other"; }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Nodes with the ids of those added once (projects and topics), and the edges.
struct Graph {
  Json nodes = Json::array();
  Json edges = Json::array();
  std::unordered_set<std::string> node_ids;
  std::unordered_set<std::string> edge_keys;

  // Checks the id before storing, so the first node of an id wins and a later one is dropped.
  // Nodes pushed straight into `nodes` skip this check and need ids that are unique by themselves.
  void add_once(const std::string& id, Json node) {
    if (node_ids.insert(id).second) nodes.push_back(std::move(node));
  }
  void edge(const std::string& source, const std::string& target) {
    Json e = Json::object();
    e["source"] = source;
    e["target"] = target;
    edges.push_back(std::move(e));
  }
  // Returns the id whether or not the node was there already, so callers can ask for it per item.
  // The "project:" prefix keeps a project apart from a topic or learning of the same name.
  std::string project(const std::string& name) {
    std::string id = "project:" + name;
    Json node = Json::object();
    node["id"] = id;
    node["type"] = "project";
    node["label"] = name;
    add_once(id, std::move(node));
    return id;
  }
};
}  // namespace

std::string node_label(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      // White space only marks a gap, and the space is written when the next word begins. Leading
      // and trailing space thus vanish: "  a \n b " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  std::string head = first_chars(out, 80);
  // first_chars returns a shorter string only when it cut something, so comparing byte sizes tells
  // whether the ellipsis is due.
  if (head.size() == out.size()) return out;
  return head + "\u2026";
}

std::chrono::sys_days week_start(Time t) { return week_of(t); }

namespace {

// The ledger's learnings that still read as episodes, with upkeep's marks and the use counts.
struct Learnings {
  std::vector<Loaded> loaded;
  std::unordered_map<std::string, ledger::EpisodeMeta> meta;
  std::unordered_map<std::string, uint64_t> uses;

  const ledger::EpisodeMeta* meta_of(const std::string& uuid) const {
    auto it = meta.find(uuid);
    return it == meta.end() ? nullptr : &it->second;
  }
  uint64_t uses_of(const std::string& uuid) const {
    auto it = uses.find(uuid);
    return it == uses.end() ? 0 : it->second;
  }
};

Learnings read_learnings(ledger::Ledger& ledger) {
  Learnings out;
  for (auto& [json, origin] : ledger::episode_rows_with_origin(ledger)) {
    try {
      out.loaded.push_back({episode_from_json(json), std::move(origin)});
    } catch (const std::exception&) {
      // A row that no longer reads as an episode counts nowhere.
    }
  }
  auto meta_rows = ledger::read_episode_meta(ledger);
  out.meta = std::unordered_map<std::string, ledger::EpisodeMeta>(meta_rows.begin(), meta_rows.end());
  for (auto& [uuid, count] : ledger::episode_use_counts(ledger)) out.uses[uuid] = static_cast<uint64_t>(count);
  return out;
}

// The counts over the kept learnings (those upkeep did not mark duplicates).
struct Counts {
  std::map<std::string, uint64_t> kinds, agents, projects;
  uint64_t team = 0, from_team = 0, stale = 0;
  uint64_t learning_uses = 0, learnings_used = 0;
};

Counts count_learnings(const std::vector<const Loaded*>& kept, const Learnings& learnings) {
  Counts c;
  std::unordered_set<std::string> kept_uuids;
  for (const Loaded* l : kept) {
    const Episode& e = l->episode;
    ++c.kinds[std::string(word(e.kind))];
    ++c.agents[e.agent ? *e.agent : "claude"];
    ++c.projects[project_name(e.project)];
    c.team += e.space == Space::team ? 1 : 0;
    // Any origin but "local" counts as from the team, independent of the space the episode is in.
    c.from_team += l->origin != "local" ? 1 : 0;
    const auto* m = learnings.meta_of(e.uuid);
    c.stale += m && m->stale ? 1 : 0;
    kept_uuids.insert(e.uuid);
  }
  for (const auto& [uuid, count] : learnings.uses) {
    // The use counts may cover duplicates and unreadable rows too; without this test they would
    // raise the reuse figures beyond the kept learnings.
    if (!kept_uuids.contains(uuid)) continue;
    c.learning_uses += count;
    ++c.learnings_used;
  }
  return c;
}

// The kept learnings per week for the last twelve weeks (those before counted in the first), and
// the time of the oldest (null with none).
struct Growth {
  std::vector<Json> weeks;
  Json since = nullptr;
};

Growth learning_growth(const std::vector<const Loaded*>& kept, Time now) {
  // 77 days are 11 weeks back from this week's Monday, which with the current week makes 12.
  std::chrono::sys_days first_week = week_start(now) - std::chrono::days(77);
  std::vector<Time> times;
  // A time that does not parse leaves the learning out of the weeks and of `since`, though it
  // still counts in the totals.
  for (const Loaded* l : kept)
    if (auto t = research::parse_rfc3339(l->episode.created_at)) times.push_back(*t);
  uint64_t before = 0;
  for (Time t : times) before += week_of(t) < first_week ? 1 : 0;
  Growth g;
  g.weeks = weekly_growth(first_week, times, before, 0, 11);
  if (!times.empty()) g.since = rfc3339_text(*std::min_element(times.begin(), times.end()));
  return g;
}

// The kept learnings most used first, the newer first among equals, at most kRankedCap.
std::vector<const Loaded*> ranked_learnings(const std::vector<const Loaded*>& kept, const Learnings& learnings) {
  std::vector<const Loaded*> ranked = kept;
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Loaded* a, const Loaded* b) {
    // Equal uses fall back to the creation time, compared as text, and full ties keep the order of
    // `kept`.
    uint64_t ua = learnings.uses_of(a->episode.uuid), ub = learnings.uses_of(b->episode.uuid);
    if (ua != ub) return ua > ub;
    return a->episode.created_at > b->episode.created_at;
  });
  if (ranked.size() > kRankedCap) ranked.resize(kRankedCap);
  return ranked;
}

// A node per ranked learning, joined to its topic (and the topic to its project) or to its project.
void add_learning_nodes(Graph& graph, const std::vector<const Loaded*>& ranked, const Learnings& learnings) {
  for (const Loaded* l : ranked) {
    const Episode& e = l->episode;
    std::string project = project_name(e.project);
    std::string project_id = graph.project(project);
    const auto* m = learnings.meta_of(e.uuid);
    std::optional<std::string> topic = m ? m->topic : std::nullopt;
    std::string id = "learning:" + e.uuid;
    Json node = Json::object();
    node["id"] = id;
    node["type"] = "learning";
    node["label"] = node_label(e.text);
    node["text"] = e.text;
    node["why"] = optional_text(e.why);
    node["instead"] = optional_text(e.instead);
    node["kind"] = std::string(word(e.kind));
    node["project"] = project;
    node["agent"] = e.agent ? *e.agent : "claude";
    node["author"] = e.author;
    node["team"] = e.space == Space::team;
    node["from_team"] = l->origin != "local";
    node["created_at"] = e.created_at;
    node["uses"] = learnings.uses_of(e.uuid);
    node["stale"] = optional_text(m ? m->stale : std::nullopt);
    node["topic"] = optional_text(topic);
    graph.nodes.push_back(std::move(node));
    if (topic) {
      // The project is part of the id, so the topic "build" in two projects gives two nodes, each
      // tied to its own project.
      std::string topic_id = fmt::format("topic:{}:{}", project, *topic);
      Json t = Json::object();
      t["id"] = topic_id;
      t["type"] = "topic";
      t["label"] = *topic;
      t["project"] = project;
      graph.add_once(topic_id, std::move(t));
      graph.edge(id, topic_id);
      // Several learnings can share a topic, but its edge to the project must appear once: three
      // learnings of one topic give three learning edges and one topic edge.
      if (graph.edge_keys.insert(topic_id + ">" + project_id).second) graph.edge(topic_id, project_id);
    } else {
      graph.edge(id, project_id);
    }
  }
}

// A node per active research item, the newest first, at most kResearchCap, joined to its project.
void add_research_nodes(Graph& graph, ledger::Ledger& ledger, const learnlog::EmbedFn& embed, Time now) {
  learnlog::LearningStates states = learnlog::learning_states(ledger);
  std::vector<learnlog::ResearchItem> research = learnlog::active_research_items(ledger, embed);
  std::stable_sort(research.begin(), research.end(), [](const auto& a, const auto& b) {
    return a.research.created_at > b.research.created_at;
  });
  if (research.size() > kResearchCap) research.resize(kResearchCap);
  for (const auto& item : research) {
    const research::Research& r = item.research;
    // The states supply the served count and the trust level; an item without a state shows 0 uses
    // and level 1.
    uint64_t served = 0, level = 1;
    if (auto it = states.find(r.learning); it != states.end()) {
      served = it->second.served;
      level = learnlog::proof_level(it->second, now);
    }
    std::string project = project_name(r.project);
    std::string project_id = graph.project(project);
    std::string id = "research:" + r.learning;
    Json node = Json::object();
    node["id"] = id;
    node["type"] = "research";
    node["label"] = node_label(r.question);
    node["text"] = r.question;
    node["project"] = project;
    // The fetch time is shown when known, but the sort above goes by created_at, so the shown
    // times need not fall in order.
    node["created_at"] = r.fetched_at ? *r.fetched_at : r.created_at;
    node["uses"] = served;
    node["level"] = level;
    node["sources"] = r.sources;
    graph.nodes.push_back(std::move(node));
    graph.edge(id, project_id);
  }
  leave_to_exit(std::move(states));
}

}  // namespace

Json knowledge_view(ledger::Ledger& ledger, Time now, const learnlog::EmbedFn& embed) {
  // Has to outlive the whole build unchanged, since `kept` and `ranked` point into its vector
  // until the view is done.
  const Learnings learnings = read_learnings(ledger);
  uint64_t duplicates = 0;
  std::vector<const Loaded*> kept;
  for (const Loaded& l : learnings.loaded) {
    const auto* m = learnings.meta_of(l.episode.uuid);
    // A duplicate is only counted: it reaches neither the other totals nor the graph, the growth
    // or the top list. The gradings in the summary come from the log and can still include it.
    if (m && m->dup_of) ++duplicates;
    else kept.push_back(&l);
  }
  const Counts counts = count_learnings(kept, learnings);
  // This lists the active research, which may migrate older tables, before the graph and the
  // summary replay the log.
  ResearchStats stats = research_stats(ledger, embed);
  Growth growth = learning_growth(kept, now);
  const std::vector<const Loaded*> ranked = ranked_learnings(kept, learnings);

  Graph graph;
  add_learning_nodes(graph, ranked, learnings);
  add_research_nodes(graph, ledger, embed, now);

  std::vector<Episode> kept_episodes;
  // The summary takes whole episodes, so the kept ones are copied here; the top list below gets by
  // with pointers.
  for (const Loaded* l : kept) kept_episodes.push_back(l->episode);
  LearningSummary summary = learning_summary(ledger, kept_episodes, learnings.uses, now);
  std::vector<const Episode*> ranked_episodes;
  for (const Loaded* l : ranked) ranked_episodes.push_back(&l->episode);

  uint64_t topics = 0;
  // Topics are counted from the graph, hence over the ranked learnings only (at most 300), while
  // the project count covers all kept ones.
  for (const auto& node : graph.nodes) topics += node["type"] == "topic" ? 1 : 0;

  Json totals = Json::object();
  totals["learnings"] = static_cast<uint64_t>(kept.size());
  totals["kinds"] = Json(counts.kinds);
  totals["agents"] = Json(counts.agents);
  totals["projects"] = static_cast<uint64_t>(counts.projects.size());
  totals["topics"] = topics;
  totals["team"] = counts.team;
  totals["from_team"] = counts.from_team;
  totals["stale"] = counts.stale;
  totals["duplicates"] = duplicates;

  Json reuse = Json::object();
  reuse["learning_uses"] = counts.learning_uses;
  reuse["learnings_used"] = counts.learnings_used;
  reuse["research"] = stats.research;
  reuse["research_offers"] = stats.offered;
  reuse["searches_skipped"] = stats.skipped;
  reuse["searched_again"] = stats.searched_again;

  Json view = Json::object();
  view["totals"] = std::move(totals);
  // From here the collected parts are moved into the view and are spent afterwards, so further
  // figures must be taken above this point.
  view["trust"] = std::move(summary.trust);
  view["grades"] = std::move(summary.grades);
  view["guidance"] = std::move(summary.guidance);
  view["corrections"] = Json(summary.corrections);
  view["procedures"] = Json(summary.procedures);
  view["shares_refused"] = summary.shares_refused;
  view["reuse"] = std::move(reuse);
  view["growth"] = Json(growth.weeks);
  view["since"] = std::move(growth.since);
  Json g = Json::object();
  g["nodes"] = std::move(graph.nodes);
  g["edges"] = std::move(graph.edges);
  view["graph"] = std::move(g);
  view["top"] = Json(top_learnings(ranked_episodes, learnings.uses, 5));
  return view;
}

}  // namespace qb::memory::knowledge
