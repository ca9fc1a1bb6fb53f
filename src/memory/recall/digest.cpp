#include "memory/recall/digest.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/telemetry.hpp"
#include "memory/guidance.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/filters.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/recall/research_label.hpp"
#include "memory/recall/search.hpp"
#include "memory/recall/user_guidance.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::recall {

namespace {
constexpr size_t kSearchLimit = 6;
constexpr int64_t kProjectLearnings = 6;
constexpr size_t kMaxLearningLines = 6;
constexpr size_t kMaxFacts = 10;
constexpr float kTaskSimilarity = 0.35f;
constexpr float kResearchSimilarity = 0.6f;
constexpr size_t kResearchItems = 2;
constexpr float kProvenSimilarity = 0.72f;
constexpr size_t kLineClip = 220;
constexpr size_t kTextLimit = 1'800;

struct RecallItem {
  Episode episode;
  bool older = false;
};

struct ServedRecord {
  std::string learning;
  std::string mode;
  size_t line = 0;
  std::string query;
};

// What one line stands for, noted against its index.
struct Noted {
  size_t line = 0;
  std::string value;
};

bool near_any(std::string_view text, const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto near = [&](const std::string& other) { return near_duplicate_text(text, other); };
  return std::any_of(a.begin(), a.end(), near) || std::any_of(b.begin(), b.end(), near);
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The body of a learning line: its search text, or the compact form of a long procedure.
std::string learning_body(const Episode& e) {
  std::string body = text::why_instead_text(e);
  if (e.kind == Kind::procedure && e.procedure && char_count(body) >= 221) {
    std::string steps;
    for (const auto& step : procedure_text_parts(e.procedure->steps)) {
      if (!steps.empty()) steps += " then ";
      steps += step;
    }
    std::string verify = e.procedure->verify ? fmt::format(" Verify with `{}`.", *e.procedure->verify) : "";
    body = fmt::format("`{}` fails here; run {} instead.{}", e.procedure->failed, steps, verify);
  }
  return body;
}

// The digest asks for the query's vector twice, for the search and for the research: the
// models are asked once. That one embedding (with the model's load) may start early, on a
// worker of the work pool, while the ledger is read; every later call to the models first waits
// for it, so the models never run two calls at once, and its outcome, error or vector, is what
// the first call for that text gets.
class QueryEmbeddedOnce final : public SearchModels {
 public:
  explicit QueryEmbeddedOnce(SearchModels& models) : models_(models) {}
  // An early embedding no worker has started is dropped; one running is waited for.
  ~QueryEmbeddedOnce() override = default;

  // With no worker idle the query is embedded when first asked for, as usual.
  void embed_early(std::string_view text) {
    early_text_ = std::string(text);
    early_started_ = true;
    early_.spawn([this] { early_vector_ = models_.embed(early_text_); });
  }
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) override {
    settle();
    return models_.embed_batch(texts);
  }
  std::vector<float> embed(std::string_view text) override {
    settle();
    if (early_error_) {
      std::exception_ptr error = std::exchange(early_error_, nullptr);
      if (early_text_ == text) std::rethrow_exception(error);
    }
    if (!last_ || last_->first != text) last_.emplace(std::string(text), models_.embed(text));
    return last_->second;
  }
  std::vector<float> rerank(std::string_view query, const std::vector<std::string>& texts) override {
    settle();
    return models_.rerank(query, texts);
  }

 private:
  // Waits for the early embedding, if any (running it here when no worker took it), and keeps
  // what it gave.
  void settle() {
    if (!std::exchange(early_started_, false)) return;
    try {
      early_.wait();
      last_.emplace(early_text_, std::move(early_vector_));
    } catch (...) {
      early_error_ = std::current_exception();
    }
  }

  SearchModels& models_;
  std::optional<std::pair<std::string, std::vector<float>>> last_;
  std::string early_text_;
  bool early_started_ = false;
  std::vector<float> early_vector_;
  std::exception_ptr early_error_;
  async::TaskGroup early_;  // last: destroyed first, while what its task uses is still there
};

bool is_fresh_at(const research::Research& r, Time now) {
  auto fetched = research::research_fetch_time(r);
  return fetched && std::chrono::duration_cast<std::chrono::seconds>(now - *fetched).count() < kFreshSeconds;
}

// The digest's lines as they are made, and what each stands for: the learnings and research
// seen (for the near-duplicate check), the served records, the episodes used and the texts shown.
struct DigestDraft {
  std::vector<DigestLine> lines;
  std::vector<std::string> seen;
  std::vector<ServedRecord> served;
  std::vector<Noted> uses, shown_notes;
};

// The learnings to consider: the search hits for `query` (unless it is the project's name; in task
// mode only those similar enough), then the project's own newest learnings (in task mode with a
// query of its own only the user's guidance), the user's guidance first.
std::vector<RecallItem> recall_items(ledger::Ledger& ledger, std::string_view project, std::string_view query,
                                     bool task, bool differs, SearchModels& models) {
  std::vector<RecallItem> items;
  if (differs) {
    try {
      for (auto& hit : search_ledger(ledger, query, std::nullopt, std::string(project), kSearchLimit, models)) {
        if (task && hit.similarity.value_or(0.0f) < kTaskSimilarity) continue;
        items.push_back({std::move(hit.episode), hit.stale.has_value() || hit.demoted});
      }
    } catch (const std::exception&) {
      // No search hits.
    }
  }
  bool task_filter = task && differs;
  for (auto& e : ledger::episodes_for_projects(ledger, project, kProjectLearnings)) {
    if (task_filter && !is_user_guidance(e.text)) continue;
    if (std::any_of(items.begin(), items.end(), [&](const RecallItem& i) { return i.episode.uuid == e.uuid; })) continue;
    items.push_back({std::move(e), false});
  }
  std::stable_sort(items.begin(), items.end(), [](const RecallItem& a, const RecallItem& b) {
    return is_user_guidance(a.episode.text) && !is_user_guidance(b.episode.text);
  });
  return items;
}

// The learning of each item, and the states of those learnings alone.
struct ItemLearnings {
  std::vector<std::optional<std::string>> of;
  learnlog::LearningStates states;
};

ItemLearnings item_learnings(ledger::Ledger& ledger, const std::vector<RecallItem>& items) {
  ItemLearnings out;
  out.of.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    try {
      out.of[i] = learnlog::learning_of_ref(ledger, items[i].episode.uuid);
    } catch (const std::exception&) {
      // No learning id: the item counts as level 1 with no grades.
    }
  }
  try {
    std::vector<std::string> learnings;
    for (const auto& learning : out.of)
      if (learning) learnings.push_back(*learning);
    out.states = learnlog::learning_states_of(ledger, learnings);
  } catch (const std::exception&) {
    // Without states every learning counts as level 1 with no grades.
  }
  return out;
}

// One line per item, at most kMaxLearningLines: near-duplicates of `exclude` or of a line before,
// unproven, retired and superseded learnings left out.
void add_learning_lines(DigestDraft& draft, const std::vector<RecallItem>& items, const ItemLearnings& learnings,
                        const std::vector<std::string>& exclude, Time now) {
  size_t learning_lines = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (learning_lines == kMaxLearningLines) break;
    const RecallItem& item = items[i];
    const Episode& e = item.episode;
    if (near_any(e.text, exclude, draft.seen)) continue;
    const std::optional<std::string>& learning = learnings.of[i];
    uint8_t level = 1;
    bool confirmed = false;
    if (learning) {
      if (auto it = learnings.states.find(*learning); it != learnings.states.end()) {
        const auto& state = it->second;
        level = learnlog::proof_level(state, now);
        if (level == 0 || state.retired || state.superseded_by) continue;
        confirmed = std::any_of(state.grades.begin(), state.grades.end(),
                                [](const learnlog::GradeMark& g) { return g.grade == research::Grade::correct; });
      }
    }
    bool guidance = is_user_guidance(e.text);
    std::string scope = e.space == Space::team ? fmt::format("team, {}", e.author) : "private";
    std::string via = e.agent ? fmt::format("; via {}", *e.agent) : "";
    std::string_view older = item.older ? "; older" : "";
    std::string status;
    if (guidance && !confirmed) status = "; unconfirmed";
    else if (level >= 2) status = fmt::format("; L{}", level);
    std::string text = one_line_clip(
        fmt::format("[{}; {}{}{}{}] {}", word(e.kind), scope, via, older, status, learning_body(e)), kLineClip);
    uint8_t priority = guidance ? (confirmed ? 5 : 3) : (level >= 2 ? 4 : 1);
    size_t index = draft.lines.size();
    draft.lines.push_back({std::move(text), false, DigestSection::learnings, priority});
    ++learning_lines;
    if (learning) draft.served.push_back({*learning, "recall", index, ""});
    draft.uses.push_back({index, e.uuid});
    draft.shown_notes.push_back({index, e.text});
    draft.seen.push_back(e.text);
  }
}

// The research on `query` that is not shown already: proven answers and earlier research.
void add_research_lines(DigestDraft& draft, ledger::Ledger& ledger, std::string_view project, std::string_view query,
                        const std::vector<std::string>& exclude, SearchModels& models, Time now) {
  std::vector<learnlog::ResearchLearningHit> research;
  try {
    research = learnlog::research_learnings(ledger, query, std::string(project), kResearchSimilarity, kResearchItems,
                                            [&](std::string_view t) { return models.embed(t); });
  } catch (const std::exception&) {
    // No research lines.
  }
  std::erase_if(research, [&](const learnlog::ResearchLearningHit& h) {
    return contains(exclude, h.research.learning) || contains(draft.seen, h.research.learning);
  });
  for (const auto& hit : research) {
    if (hit.proof == 0) continue;
    const research::Research& r = hit.research;
    std::string source = r.sources.empty() ? "" : fmt::format(" Source: {}", r.sources.front());
    std::string note = hit.replaces ? fmt::format(" (It {}.)", *hit.replaces) : "";
    bool proven = hit.proof >= 2 && hit.here_grades != 0 && !hit.unvetted && is_fresh_at(r, now) &&
                  hit.similarity >= kProvenSimilarity;
    size_t index = draft.lines.size();
    if (proven) {
      draft.lines.push_back({fmt::format("Researched {} ({}), \"{}\": {}{}{}", research::research_fetch_day(r),
                                         proof_label(hit, now), one_line_clip(r.question, 120),
                                         one_line_clip(r.conclusion, 700), source, note),
                             false, DigestSection::proven_research, 6});
    } else {
      draft.lines.push_back({fmt::format("({}, {}) \"{}\": {}{}{}", research::research_fetch_day(r),
                                         proof_label(hit, now), one_line_clip(r.question, 100),
                                         one_line_clip(r.conclusion, 160), source, note),
                             false, DigestSection::earlier_research, 2});
    }
    draft.served.push_back({r.learning, proven ? "answer" : "recall", index, std::string(query)});
    draft.shown_notes.push_back({index, r.learning});
    draft.seen.push_back(r.learning);
  }
}

// The digest's text within kTextLimit: the lowest priority (the last among equals) dropped until it
// fits, then cut.
std::string fitted_text(std::string_view project, std::string_view note, bool continuation,
                        std::vector<DigestLine>& lines) {
  bool compact = false;
  std::string text = render_digest(project, note, continuation, lines, compact);
  while (char_count(text) > kTextLimit) {
    DigestLine* lowest = nullptr;
    for (auto& line : lines)
      if (!line.dropped && (!lowest || line.priority <= lowest->priority)) lowest = &line;
    if (!lowest) break;
    lowest->dropped = true;
    compact = true;
    text = render_digest(project, note, continuation, lines, compact);
  }
  text = render_digest(project, note, continuation, lines, compact);
  if (char_count(text) > kTextLimit) text = first_chars(text, kTextLimit - 1) + "\u2026";
  return text;
}

// The served and use records of the lines that were kept, as one commit; each may still fail
// alone (a savepoint of its own is not needed: a failed statement changes nothing). Never fails.
void record_what_was_served(ledger::Ledger& ledger, const DigestDraft& draft,
                            const std::optional<std::string>& session) {
  std::optional<sqlite::Transaction> records;
  try {
    records.emplace(ledger.db(), sqlite::TxMode::write);
  } catch (const std::exception&) {
    // No transaction (the ledger busy, say): each record is written on its own.
  }
  for (const auto& s : draft.served) {
    if (draft.lines[s.line].dropped) continue;
    try {
      if (s.mode == "recall" && s.query.empty()) {
        learnlog::append_learning_event(ledger, learnlog::EventScope::project,
                                        learnlog::Served{s.learning, session, "recall", std::nullopt});
      } else {
        record_research_served(ledger, s.learning, session, s.query, s.mode);
      }
    } catch (const std::exception&) {
      // A served record that cannot be written does not cost the agent its digest.
    }
  }
  std::vector<std::string> used;
  for (const auto& u : draft.uses)
    if (!draft.lines[u.line].dropped) used.push_back(u.value);
  try {
    ledger::record_episode_use(ledger, used, "recall");
  } catch (const std::exception&) {
    // The use records are bookkeeping: the digest is returned all the same.
  }
  try {
    if (records) records->commit();
  } catch (const std::exception&) {
    // The records are lost, the digest stands.
  }
}
}  // namespace

std::string_view graph_note(GraphStatus status) {
  switch (status) {
    case GraphStatus::cached: return " (graph slow or offline: showing cached digest)";
    case GraphStatus::offline: return " (graph offline: local ledger only)";
    case GraphStatus::answered:
    case GraphStatus::off: return "";
  }
  return "";
}

RecallDigest recall_digest(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view project,
                           std::string_view query, std::string_view mode, const std::vector<std::string>& exclude,
                           const std::optional<std::string>& session, const RecallSources& sources) {
  QueryEmbeddedOnce models(*sources.models);
  bool differs = trim_white_space(query) != project;
  // The search and the research both embed the trimmed query; it is worked out meanwhile.
  if (differs && !trim_white_space(query).empty()) models.embed_early(trim_white_space(query));
  GraphFacts graph = graph_facts(config, project, query, mode, sources.facts);
  std::vector<std::string> facts = clean_facts(graph.facts, exclude);
  if (facts.size() > kMaxFacts) facts.resize(kMaxFacts);
  Time now = qb::now();
  DigestDraft draft;
  draft.lines = fact_lines(facts);

  const std::vector<RecallItem> items = recall_items(ledger, project, query, mode == "task", differs, models);
  add_learning_lines(draft, items, item_learnings(ledger, items), exclude, now);
  if (differs) add_research_lines(draft, ledger, project, query, exclude, models, now);

  RecallDigest digest;
  digest.text = fitted_text(project, graph_note(graph.status), !exclude.empty(), draft.lines);
  digest.graph = graph.status;
  for (size_t i = 0; i < facts.size(); ++i)
    if (!draft.lines[i].dropped) digest.shown.push_back(facts[i]);
  for (const auto& n : draft.shown_notes)
    if (!draft.lines[n.line].dropped) digest.shown.push_back(n.value);

  record_what_was_served(ledger, draft, session);
  core::track_event(core::TelemetryEvent::recall_served(digest.shown.size()));
  return digest;
}

RecallDigest recall_digest_for(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view project,
                               std::string_view query, std::string_view mode, const std::vector<std::string>& exclude,
                               const RecallSources& sources) {
  return recall_digest(config, ledger, project, query, mode, exclude, std::nullopt, sources);
}

}  // namespace qb::memory::recall
