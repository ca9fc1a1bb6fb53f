// Facts from the memory graph for the recall digest: asked on a thread of its own (of a bounded
// number) and waited for at most the recall budget, with the last answer in time kept per project
// and mode in a cache file of the memory home that stands in when the graph is slow or away.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/recall/digest_layout.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::recall {

// How the memory graph answered a recall.
enum class GraphStatus : uint8_t { answered = 0, cached = 1, offline = 2, off = 3 };

// Asks the graph for at most 8 facts about `query` in the groups "private" and "team"; may block
// for as long as the graph client allows, and throws when the graph cannot be reached. It runs on
// the graph thread with that thread's own copies of the settings and the query.
using FactSource = std::function<std::vector<std::string>(const settings::MemoryConfig& config, const std::string& query)>;

// A source that fails at once ("the memory graph is not available yet"), so a switched-on graph
// falls back to the cache; graph_facts asks it when no source is given.
FactSource unavailable_fact_source();
// The source that asks the memory graph through its client (graph::graph_recall_facts).
FactSource graph_fact_source();

struct GraphFacts {
  std::vector<std::string> facts;
  GraphStatus status = GraphStatus::off;
};

// "{home}/cache/{slug of project}-{mode}.md".
std::filesystem::path digest_cache_path(const settings::MemoryConfig& config, std::string_view project,
                                        std::string_view mode);

// Graph queries that may be waiting for their answer at once; a recall past that does not ask.
inline constexpr int kMostGraphQueries = 4;

// With memory_graph off: nothing and off, no cache access. Otherwise asks `source` on a thread of
// the process's background group and waits at most the recall budget: facts in time are
// cleaned, written (atomically) to the cache file and returned as answered; else the cache
// file's facts (cached), or nothing (offline) when it cannot be read. A late answer is thrown
// away. With kMostGraphQueries still waiting, `source` is not asked: cached or offline at once.
// Never fails.
GraphFacts graph_facts(const settings::MemoryConfig& config, std::string_view project, std::string_view query,
                       std::string_view mode, const FactSource& source = unavailable_fact_source());

// Trimmed facts, blanks dropped and near-duplicates of kept facts or of `exclude` dropped, in order.
std::vector<std::string> clean_facts(const std::vector<std::string>& facts, const std::vector<std::string>& exclude);
// The "- " lines of a cache text, each without its first two bytes; other lines give nothing.
std::vector<std::string> facts_from_cache(std::string_view text);
// One facts line of priority 2 per fact, clipped to 220 characters.
std::vector<DigestLine> fact_lines(const std::vector<std::string>& facts);

}  // namespace qb::memory::recall
