// The reflector: shows the model one finished episode with the known patterns close to it, asks
// for at most two reusable patterns in the reflection schema, checks the answer and merges each
// proposal into the pattern store; plus the cheap test of whether an episode deserves that.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/learn/pattern_upkeep.hpp"
#include "core/llm/llm.hpp"
#include "core/store/store.hpp"
#include "platform/json/json.hpp"

namespace qb::core::learn {

// One pattern the model proposes; the scope is kept as the model's word.
struct Proposed {
  std::string trigger;
  std::string guidance;
  std::string scope;
  std::string scope_value;
  double confidence = 0;

  static Proposed from_json(const JsonDocument& doc, const Json& value);
};

struct ReflectOutput {
  std::vector<Proposed> patterns;

  // {"patterns": [...]} (other keys skipped) or [[...]]; the reader's messages otherwise.
  static ReflectOutput from_json(const JsonDocument& doc, const Json& value);
};

// The JSON Schema sent with every reflection request; a new value on each call.
nlohmann::json reflect_schema();

// The fixed system text of every reflection request.
std::string_view reflection_prompt();

// Throws the first fault: more than two patterns, an empty or over-long (400 bytes) trigger or
// guidance, an unknown scope word, a scoped pattern without a value, a confidence outside 0..1,
// or two patterns with the same trigger.
void validate_reflection(const ReflectOutput& output);

// Whether the episode deserves a model review: a failure, correction or thumbs down; notes or a
// user's comment; more than one attempt; or a duration over twice the estimate or over twice the
// median of similar past work.
bool worth_reflecting(const store::WorkEpisode& episode);

// Reviews one episode and merges the proposals (pending, learned, confidence kept in 0.3..0.7);
// stamps the episode reviewed on success only. One llm_calls row per backend tried.
std::vector<MergeOutcome> reflect_episode(store::Store& store, const llm::Llm& llm, const store::WorkEpisode& episode);

}  // namespace qb::core::learn
