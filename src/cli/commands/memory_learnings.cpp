#include "cli/commands/memory_learnings.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "cli/commands/learning_space.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/token_report.hpp"
#include "memory/graph/sync.hpp"
#include "memory/knowledge/reuse_counts.hpp"
#include "memory/learnlog/earlier_research.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/maintain/upkeep.hpp"
#include "memory/recall/digest.hpp"
#include "memory/recall/research_label.hpp"
#include "memory/recall/search.hpp"
#include "memory/share/learning_marks.hpp"
#include "memory/share/record_learning.hpp"
#include "memory/summary/record_helpers.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"

namespace qb::cli::commands {

namespace {

namespace mem = qb::memory;
using mem::settings::MemoryConfig;

mem::ledger::Ledger open_memory_ledger(const MemoryConfig& config) {
  return mem::ledger::open_ledger(mem::settings::ledger_path(config));
}

// The project of the current folder; a folder that cannot be read fails.
std::string current_project() { return mem::ledger::project_of_dir(std::filesystem::current_path()); }

}  // namespace

void memory_record(const MemoryConfig& config, const MemoryCommand::Record& args) {
  mem::ledger::Ledger ledger = open_memory_ledger(config);
  std::optional<std::string> project = args.project;
  if (!project) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) project = mem::ledger::project_of_dir(cwd);
  }
  const LearningPlacement placement = explain_learning_space(config, ledger, args.space, args.team, args.text);
  auto [why, instead] = mem::summary::tidy_why_instead(args.why, args.instead);
  mem::share::LearningRequest request{placement.shared, mem::parse_kind(args.kind), project, args.text, why, instead};
  mem::Episode episode = mem::share::share_or_refuse(config, ledger, request);
  if (placement.team_id) {
    episode.team = placement.team_id;
    mem::ledger::update_episode_json(ledger, episode);
  }
  outf("Recorded {} episode {} ({})\n", word(episode.space), episode.uuid, printable(placement.explanation));

  for (const std::string& old : args.supersedes) {
    mem::share::supersede_learning(ledger, old, episode, "replaced by a newer learning when it was recorded");
    outf("It replaces {}.\n", old);
  }

  std::vector<mem::research::SearchHit> close;
  try {
    close = mem::summary::search_for_record(ledger, episode, 3);
  } catch (const std::exception&) {
    // Similar learnings are a hint; the learning is stored either way.
  }
  std::erase_if(close, [&](const mem::research::SearchHit& hit) {
    return std::find(args.supersedes.begin(), args.supersedes.end(), hit.episode.uuid) != args.supersedes.end();
  });
  if (!close.empty()) {
    out("Close to learnings already kept (if it replaces one, record it again with --supersedes <id>):\n");
    for (const mem::research::SearchHit& hit : close)
      outf("  {} [{}] {}\n", printable(hit.episode.uuid), word(hit.episode.kind),
           printable(mem::text::why_instead_text(mem::text::shown(hit.episode))));
  }

  try {
    const mem::graph::GraphSyncStats sent = mem::graph::graph_add_episodes(config, ledger);
    outf("Sent {} episode(s) to the graph ({} confirmed, {} extracting).\n", sent.sent, sent.confirmed,
         sent.extracting);
  } catch (const std::exception& e) {
    outf("Graph offline; queued for the next sync ({}).\n", printable(chain_text(e)));
  }
}

void memory_search(const MemoryConfig& config, const MemoryCommand::Search& args) {
  mem::ledger::Ledger ledger = open_memory_ledger(config);
  const std::string project = current_project();
  const std::vector<mem::research::SearchHit> hits =
      mem::recall::search_ledger(ledger, args.query, args.space, project, args.count);
  if (hits.empty()) return out("No learnings match.\n");
  for (const mem::research::SearchHit& hit : hits) {
    const mem::Episode e = mem::text::shown(hit.episode);
    const std::string where = e.space == mem::Space::team ? "team, " + printable(e.author) : "private";
    outf("[{}; {}{}] {}\n", word(e.kind), where, hit.demoted ? "; older" : "",
         printable(mem::text::why_instead_text(e)));
  }
}

void memory_recall(const MemoryConfig& config, const MemoryCommand::Recall& args) {
  mem::ledger::Ledger ledger = open_memory_ledger(config);
  const std::string project = current_project();
  const std::string query = args.query.value_or(project);
  const mem::recall::RecallDigest digest = mem::recall::recall_digest_for(config, ledger, project, query, "session", {});
  outf("{}\n", printable_lines(digest.text));
}

void memory_research(const MemoryConfig& config, const MemoryCommand::Research& args) {
  mem::ledger::Ledger ledger = open_memory_ledger(config);
  if (args.tokens) return out(printable_lines(research_token_report(config, args.tabs, args.only, args.usage)));
  if (args.stats) {
    const mem::knowledge::ResearchStats stats = mem::knowledge::research_stats(ledger);
    return outf("{} research record(s); offered {} time(s), skipped {} search(es); searched again after {}.\n",
                stats.research, stats.offered, stats.skipped, stats.searched_again);
  }
  const std::string query = args.query.value_or("");
  const std::string project = current_project();
  std::vector<mem::learnlog::ResearchLearningHit> items;
  if (!trim_white_space(query).empty()) items = mem::learnlog::research_learnings(ledger, query, project, 0.55f, 5);
  if (items.empty())
    return outf("No research{}.\n", query.empty() ? " (give a question to look one up)" : " like that");
  const Time at = now();
  for (const auto& item : items) {
    const std::string note = item.replaces ? fmt::format("\nIt {}.", printable(*item.replaces)) : "";
    // The score carries a small bonus for research of this project; alike is never over 100%.
    const long percent = std::min(std::lround(static_cast<double>(item.similarity) * 100.0), 100L);
    outf("{}{}\n({}% alike; {})\n\n", printable_lines(mem::learnlog::earlier_research_text(item.research, 1500)), note,
         percent, printable(mem::recall::proof_label(item, at)));
  }
}

void memory_maintain(const MemoryConfig& config) {
  mem::ledger::Ledger ledger = open_memory_ledger(config);
  const mem::maintain::UpkeepReport report = mem::maintain::run_upkeep(ledger);
  outf("{} learning(s): {} duplicate(s) hidden, {} may be stale, {} topic(s); {} old research record(s) dropped.\n",
       report.episode_count, report.duplicate_count, report.stale_count, report.topic_count, report.research_retired);
  for (const mem::maintain::RecurringTopic& topic : report.recurring) {
    outf("\nKeeps coming back ({}); worth a pattern (`qb learn`):\n", printable(topic.label));
    for (const std::string& example : topic.samples) outf("  - {}\n", printable(example));
  }
}

void memory_episodes(const MemoryConfig& config, const MemoryCommand::Episodes& args) {
  mem::ledger::Ledger ledger = open_memory_ledger(config);
  const std::vector<mem::Episode> episodes = mem::ledger::episodes_in_space(ledger, args.space);
  if (args.json) {
    OrderedJson list = OrderedJson::array();
    for (const mem::Episode& e : episodes) list.push_back(mem::episode_to_ordered(mem::text::shown(e)));
    return outf("{}\n", printable_json(dump_json(list, JsonLayout::indented)));
  }
  for (const mem::Episode& whole : episodes) {
    const mem::Episode e = mem::text::shown(whole);
    outf("{}  {}  {}  {}  {}\n", printable(first_chars(e.uuid, 8)), pad_right(word(e.space), 7),
         pad_right(word(e.kind), 11), pad_right(printable(e.author), 10), printable(mem::text::why_instead_text(e)));
  }
  outf("{} episode(s)\n", episodes.size());
}

}  // namespace qb::cli::commands
