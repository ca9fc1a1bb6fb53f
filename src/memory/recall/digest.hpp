// The recall digest: the short text of remembered knowledge a coding agent receives at session
// start, with a prompt or when a subagent starts. Gathers graph facts, search hits, the project's
// newest learnings (user guidance first) and earlier research, fits them into 1,800 characters
// and records what it served.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "memory/recall/graph_facts.hpp"
#include "memory/recall/models.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::recall {

struct RecallDigest {
  std::string text;                // at most 1,800 characters
  std::vector<std::string> shown;  // facts, learning texts and research learning ids shown
  GraphStatus graph = GraphStatus::off;
};

// The replaceable world of a digest: the models of the search and research, and the graph.
struct RecallSources {
  SearchModels* models = &builtin_models();
  FactSource facts = graph_fact_source();
};

// The digest for `project` and `query` in `mode` ("task", else session mode); a non-empty
// `exclude` (the texts shown earlier in the session) selects the continuation form. Writes served
// events (with `session`), episode_uses rows (via "recall") and the recall_served telemetry event
// for the lines it shows. Throws only when the project's newest learnings cannot be read; every
// other source that fails is left out.
RecallDigest recall_digest(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view project,
                           std::string_view query, std::string_view mode, const std::vector<std::string>& exclude,
                           const std::optional<std::string>& session, const RecallSources& sources = {});

// The same with no session.
RecallDigest recall_digest_for(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view project,
                               std::string_view query, std::string_view mode, const std::vector<std::string>& exclude,
                               const RecallSources& sources = {});

// The text of the digest's graph note for a status ("" when answered or off).
std::string_view graph_note(GraphStatus status);

}  // namespace qb::memory::recall
