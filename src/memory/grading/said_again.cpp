/*
 * Compares each standing instruction in a prompt with the project's stored guidance by embedding,
 * then either confirms the stored learning or records a new one. Missing vectors are filled first,
 * then the stored guidance is read once, and after that the statements are handled in prompt
 * order. Statements recorded along the way are kept in a separate list, because the stored
 * guidance is not read again during the call.
 */
#include "memory/grading/said_again.hpp"

#include <algorithm>

#include "core/embed/embedder.hpp"
#include "memory/grading/turn_grades.hpp"
#include "memory/guidance.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/recall/search.hpp"
#include "memory/recall/user_guidance.hpp"
#include "memory/share/record_learning.hpp"
#include "memory/transcript/turn_signals.hpp"

namespace qb::memory::grading {
namespace {

// Compared with a plain dot product, which equals cosine similarity only for vectors of unit
// length.
constexpr float kSameGuidance = 0.9f;
constexpr int64_t kProjectLearnings = 500;
constexpr std::string_view kSaidAgainSignal = "the user said it again";

}  // namespace

std::vector<std::pair<std::string, std::vector<float>>> guidance_vectors(
    const std::vector<Episode>& episodes, const std::map<std::string, std::vector<float>, std::less<>>& vectors) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  for (const auto& e : episodes) {
    if (!recall::is_user_guidance(e.text)) continue;
    // An episode without a vector cannot be compared and is left out.
    if (auto it = vectors.find(e.uuid); it != vectors.end()) out.emplace_back(e.uuid, it->second);
  }
  return out;
}

SaidAgain said_again(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view project,
                     std::string_view prompt, std::string_view session, recall::SearchModels& models) {
  SaidAgain out;
  const std::vector<std::string> statements = transcript::guidance_sentences(strip_agent_markup(prompt));
  if (statements.empty()) return out;

  // Must come before the vectors are read: guidance still lacking one would drop out of the
  // comparison, and its repetition would be recorded as new.
  recall::fill_vectors(ledger, models);
  std::map<std::string, std::vector<float>, std::less<>> vectors;
  for (auto& [uuid, vec] : ledger::all_vectors(ledger)) vectors[std::move(uuid)] = std::move(vec);
  const auto existing = guidance_vectors(ledger::episodes_for_projects(ledger, project, kProjectLearnings), vectors);

  std::vector<std::vector<float>> recorded;  // vectors of the statements recorded in this call
  for (const auto& statement : statements) {
    // Stored guidance carries this prefix, so the statement gets it before embedding and like is
    // compared with like.
    std::string text = std::string(recall::kGuidancePrefix) + statement;
    std::vector<float> v = models.embed(text);

    // Takes the first stored guidance at or above the threshold, not the closest one.
    auto same = std::find_if(existing.begin(), existing.end(),
                             [&](const auto& g) { return core::embed::dot(g.second, v) >= kSameGuidance; });
    if (same != existing.end()) {
      auto learning = learnlog::learning_of_ref(ledger, same->first);
      // Two statements can match the same learning, which is still graded once. A match without a
      // learning id is not graded, but it is not recorded again either.
      if (learning && std::find(out.confirmed.begin(), out.confirmed.end(), *learning) == out.confirmed.end()) {
        grade_learning(ledger, *learning, research::Grade::correct, kSaidAgainSignal, std::string(session));
        out.confirmed.push_back(*learning);
      }
      continue;
    }
    // Catches a prompt that says the same thing twice: if the second statement scores 0.93 against
    // the first, just recorded, it is skipped.
    if (std::any_of(recorded.begin(), recorded.end(),
                    [&](const auto& r) { return core::embed::dot(r, v) >= kSameGuidance; }))
      continue;

    share::LearningRequest request;
    request.team = false;
    request.kind = Kind::decision;
    request.project = std::string(project);
    request.text = std::move(text);
    request.session = std::string(session);
    out.kept.push_back(share::share_or_refuse(config, ledger, request, models));
    recorded.push_back(std::move(v));
  }
  return out;
}

}  // namespace qb::memory::grading
