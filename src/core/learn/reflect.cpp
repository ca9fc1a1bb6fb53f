/*
 * Decides whether a finished episode deserves a review, and runs that review. reflect_episode
 * builds the request from the summary, the goal's repository and languages, and the stored
 * patterns close to it; the answer becomes a ReflectOutput and has to pass validate_reflection
 * before any proposal is merged. Schema, prompt text, reader and validator describe the same five
 * fields and have to change together. worth_reflecting is a separate test without a model call,
 * and reflect_episode does not repeat it, so the choice is the caller's.
 */
#include "core/learn/reflect.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/embed/embedder.hpp"
#include "core/learn/relevance.hpp"
#include "core/learn/text_util.hpp"
#include "core/llm/pattern_context.hpp"

namespace qb::core::learn {

namespace {

// Plain decimal, fewest digits that read back, no exponent ("2" for 2.0).
std::string plain_number(double v) {
  // validate_reflection passes on any confidence it refuses, NaN and infinity included, so these
  // get a fixed spelling before to_chars.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Large enough for any finite double in fixed notation, which is why the result's error code is
  // not looked at. The longest case, such as -5e-324, takes 327 characters: the sign, "0." and 324
  // decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Letters outside A-Z stay as they are, so two triggers that differ only in the case of an
// accented letter count as different.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives nothing for strings, for fractions (also 30.0) and for integers above INT64_MAX. Unsigned
// values are tested first because is_number_integer is true for them as well, and reading a larger
// one as int64_t would turn it negative.
std::optional<int64_t> json_i64_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

// Reads the fields only; empty texts, the scope word and the confidence range are left to
// validate_reflection, which sees the whole answer.
Proposed Proposed::from_json(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct Proposed", {"trigger", "guidance", "scope", "scope_value", "confidence"});
  Proposed p;
  p.trigger = r.string("trigger");
  p.guidance = r.string("guidance");
  p.scope = r.string("scope");
  p.scope_value = r.string("scope_value");
  p.confidence = r.f64("confidence");
  return p;
}

ReflectOutput ReflectOutput::from_json(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct ReflectOutput", {"patterns"});
  const Json& list = r.require("patterns");
  if (!list.is_array()) json_invalid_type(doc, list, "a sequence");
  ReflectOutput out;
  for (const Json& item : list) out.patterns.push_back(Proposed::from_json(doc, item));
  return out;
}

// Limits the types and the scope words, but states neither the maximum of two patterns, nor the
// text length, nor the confidence range. validate_reflection checks those once the answer is
// there.
nlohmann::json reflect_schema() {
  nlohmann::json item = {
      {"type", "object"},
      {"properties",
       {
           {"trigger", {{"type", "string"}, {"description", "The situation in which this applies"}}},
           {"guidance", {{"type", "string"}, {"description", "What to do in that situation"}}},
           {"scope", {{"type", "string"}, {"enum", {"global", "repo", "language", "site"}}}},
           {"scope_value",
            {{"type", "string"}, {"description", "Domain, repo name or language; empty for global"}}},
           {"confidence", {{"type", "number"}}},
       }},
      {"required", {"trigger", "guidance", "scope", "scope_value", "confidence"}},
      {"additionalProperties", false},
  };
  return {
      {"type", "object"},
      {"properties", {{"patterns", {{"type", "array"}, {"items", item}}}}},
      {"required", {"patterns"}},
      {"additionalProperties", false},
  };
}

// The heading "Existing patterns" and the mention of rejected ones refer to the section and the
// "(rejected by the user)" suffix that reflect_episode writes, so the wording has to stay the same
// in both.
std::string_view reflection_prompt() {
  static constexpr std::string_view kPrompt =
      "You review one episode of work in a personal task agent and extract reusable lessons (\"patterns\") that "
      "will improve future planning and execution.\n"
      "\n"
      "Rules:\n"
      "- Return 0, 1 or 2 patterns. Return none unless the lesson would change what the agent does next time. Most "
      "successful, uneventful episodes teach nothing.\n"
      "- trigger: the specific situation in which the lesson applies, phrased so it can be recognised in a future "
      "goal or task.\n"
      "- guidance: an imperative instruction. Keep the concrete specifics from the episode: exact selectors, "
      "commands, file names, flags, hosts.\n"
      "- Never return two patterns that say the same thing. Never restate a pattern listed under \"Existing "
      "patterns\"; never propose anything similar to a rejected one.\n"
      "- scope: \"site\" if it is about a particular website (scope_value = its domain, e.g. shop.example.com); "
      "\"repo\" if it is about one codebase (scope_value = repo name); \"language\" if it is about one programming "
      "language (scope_value = the language, lowercase); otherwise \"global\" with an empty scope_value.\n"
      "- A failed automated web test is worth a lesson when the failure points at how the test was written: an "
      "assertion that saw placeholder or still-loading content (wait for what signals the content is ready on that "
      "site), or a locator that did not match (how to locate it instead). Use scope \"site\" with the domain.\n"
      "- confidence: 0-1, how likely the lesson holds in general. User corrections and explicit user comments are "
      "strong evidence; a single unexplained failure is weak evidence.";
  return kPrompt;
}

void validate_reflection(const ReflectOutput& output) {
  if (output.patterns.size() > 2) fail("reflector returned {} patterns (max 2)", output.patterns.size());
  for (const Proposed& p : output.patterns) {
    // Checked in the trimmed form that reflect_episode later stores, so surrounding white space
    // neither passes for text nor counts toward the 400.
    const std::string trigger = store::trim_white(p.trigger);
    const std::string guidance = store::trim_white(p.guidance);
    if (trigger.empty() || guidance.empty()) fail("pattern with empty trigger or guidance");
    if (trigger.size() > 400 || guidance.size() > 400) fail("pattern text longer than 400 characters");
    // Also the check of the word itself: an unknown scope throws here, so the same conversion in
    // reflect_episode meets only known words.
    const store::Scope scope = parse_word<store::Scope>(p.scope);
    if (scope != store::Scope::global && store::trim_white(p.scope_value).empty())
      fail("{} pattern without scope_value", word(scope));
    // Written as a negated "inside the range" so that NaN, for which both comparisons are false,
    // is refused too.
    if (!(p.confidence >= 0.0 && p.confidence <= 1.0)) fail("confidence {} outside 0..1", plain_number(p.confidence));
  }
  // The size check above leaves two patterns at most, so one comparison finds every duplicate.
  // Only triggers are compared; the same guidance under two triggers passes.
  if (output.patterns.size() == 2 &&
      ascii_lower(store::trim_white(output.patterns[0].trigger)) == ascii_lower(store::trim_white(output.patterns[1].trigger)))
    fail("reflector returned two patterns with the same trigger");
}

bool worth_reflecting(const store::WorkEpisode& episode) {
  switch (episode.outcome) {
    case store::EpisodeOutcome::fail:
    case store::EpisodeOutcome::corrected:
    case store::EpisodeOutcome::down:
      return true;
    default:
      break;
  }
  // Plain text search in the summary. "Notes: " counts only at the start of a line after the
  // first, while "User's comment: " counts anywhere.
  if (episode.summary.find("\nNotes: ") != std::string::npos ||
      episode.summary.find("User's comment: ") != std::string::npos)
    return true;
  const nlohmann::json& d = episode.details;
  if (d.is_object()) {
    auto it = d.find("attempts");
    if (it != d.end() && it->is_array() && it->size() > 1) return true;
  }
  // What follows compares the time spent, so an episode without a duration ends here.
  if (!episode.duration_secs) return false;
  const int64_t secs = *episode.duration_secs;
  if (d.is_object()) {
    auto it = d.find("estimate_minutes");
    if (it != d.end()) {
      // "Over twice the estimate" is tested by subtraction, because doubling a large estimate
      // could overflow; the comparison before it keeps the difference positive. For 30 minutes the
      // estimate is 1800 seconds: 3600 seconds leave 1800, which is not more than 1800, while 3601
      // seconds are enough.
      if (auto minutes = json_i64_value(*it)) {
        // An estimate whose seconds would overflow can never be exceeded.
        if (*minutes > 0 && *minutes <= INT64_MAX / 60 && secs > *minutes * 60 && secs - *minutes * 60 > *minutes * 60)
          return true;
      }
    }
    auto sim = d.find("similar_durations_secs");
    if (sim != d.end() && sim->is_array()) {
      std::vector<int64_t> values;
      for (const auto& v : *sim)
        if (auto x = json_i64_value(v)) values.push_back(*x);
      if (!values.empty()) {
        std::sort(values.begin(), values.end());
        // With an even count this is the upper of the two middle values: 100, 200, 300 and 400
        // give 300, so the episode must take more than 600 seconds. Entries that are not integers
        // were skipped, and a median of zero or less decides nothing.
        const int64_t m = values[values.size() / 2];
        if (m > 0 && secs > m && secs - m > m) return true;
      }
    }
  }
  return false;
}

std::vector<MergeOutcome> reflect_episode(store::Store& store, const llm::Llm& llm, const store::WorkEpisode& episode) {
  std::optional<store::Goal> goal;
  if (episode.goal_id) goal = store.goal(*episode.goal_id);
  llm::PatternContext context;
  if (goal) {
    context = llm::PatternContext::for_goal(*goal);
  } else {
    // Without a goal there is no repository or language list, so language and site patterns can
    // match only through the words of the summary.
    context.text = episode.summary;
  }
  std::string user = fmt::format("Episode:\n{}\n", episode.summary);
  if (goal) {
    if (goal->repo) user += fmt::format("Repository: {}\n", *goal->repo);
    if (!goal->languages.empty()) user += fmt::format("Languages: {}\n", fmt::join(goal->languages, ", "));
  }
  const std::vector<float> vector = embed::embed(episode.summary);
  std::vector<store::Pattern> shown;
  for (PatternHit& hit : nearest_patterns(store, vector, 8)) {
    if (!(hit.similarity > 0.3f)) continue;
    // Rejected patterns are shown even when their scope does not fit, so that the model knows what
    // not to propose again. The others are shown only where they apply.
    if (hit.pattern.status == store::PatternStatus::rejected || pattern_applies(context, hit.pattern))
      shown.push_back(std::move(hit.pattern));
  }
  if (!shown.empty()) {
    user += "\nExisting patterns:\n";
    for (const store::Pattern& p : shown)
      user += fmt::format("- When {}: {}{}\n", p.trigger, p.guidance,
                          p.status == store::PatternStatus::rejected ? " (rejected by the user)" : "");
  }

  llm::LlmRequest request;
  request.purpose = llm::Purpose::reflect;
  request.system = std::string(reflection_prompt());
  request.user = std::move(user);
  request.schema = reflect_schema();
  request.max_tokens = 2000;
  llm::Completion<ReflectOutput> answer = llm::complete_json<ReflectOutput>(
      llm, store, request, [](const ReflectOutput& output) { validate_reflection(output); });

  std::vector<MergeOutcome> outcomes;
  // Merged one after the other in the answer's order, so the first proposal has been through the
  // store before the second is merged.
  for (const Proposed& p : answer.output.patterns) {
    store::NewPattern np;
    np.trigger = store::trim_white(p.trigger);
    np.guidance = store::trim_white(p.guidance);
    np.scope = parse_word<store::Scope>(p.scope);
    // A value given with a global scope is dropped. The others are stored in lower case, the form
    // in which pattern_applies compares them.
    if (np.scope != store::Scope::global) np.scope_value = lower_full(store::trim_white(p.scope_value));
    // The model's own number counts only within limits: 0.95 becomes 0.7 and 0.1 becomes 0.3. Even
    // the highest proposal stays under the 0.8 that export_pattern_skill asks for.
    np.confidence = std::clamp(p.confidence, 0.3, 0.7);
    np.status = store::PatternStatus::pending;
    np.origin = store::Origin::learned;
    np.source_episode_ids = {episode.id};
    outcomes.push_back(merge_pattern(store, np));
  }
  // Reached also when the answer holds no patterns, since finding no lesson is a finished review.
  // An exception from the request or a merge skips it.
  store.mark_episode_reflected(episode.id);
  return outcomes;
}

}  // namespace qb::core::learn
