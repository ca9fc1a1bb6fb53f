/*
 * Runs the commands that teach, list, edit and reflect on learned patterns, and prints their
 * results. A command opens the store, calls the store or the learning code, and hands the
 * resulting patterns to pattern_line, which gives them one shared format. Taught rules have their
 * trigger, guidance and scope worked out by split_rule and parse_scope_arg before they are merged.
 * Reflection works through the unreflected episodes one by one and prints once all of them have
 * been tried. A bad scope or a fully failed reflection leaves as an exception.
 */
#include "cli/commands/learning.hpp"

#include <cctype>
#include <optional>
#include <variant>
#include <vector>

#include "cli/commands/display.hpp"
#include "cli/commands/folder.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "core/learn/reflect.hpp"
#include "core/learn/relevance.hpp"
#include "core/learn/skills.hpp"
#include "core/llm/pattern_context.hpp"
#include "core/repo.hpp"
#include "core/store/shown_records.hpp"
#include "platform/text/lines.hpp"

namespace qb::cli::commands {

namespace {

// Joins several lambdas into one callable whose overloads std::visit picks by the alternative's
// type, so an alternative without a matching lambda fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets overloaded{...} take its base types from the lambdas, whose types have no
// names to write out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Reads indexes 0 to 4 with no bounds check, so the caller must pass at least five characters. The
// cast to unsigned char is needed because std::tolower is undefined for negative char values.
bool is_when(std::string_view text) {
  static constexpr std::string_view kWhen = "when";
  for (size_t i = 0; i < kWhen.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kWhen[i]) return false;
  return text[4] == ' ';
}

}  // namespace

std::pair<std::string, std::string> split_rule(std::string_view rule) {
  std::string trimmed = core::store::trim_white(rule);
  // More than five characters means something follows "when ", whose length is the 5 cut off
  // below.
  if (trimmed.size() > 5 && is_when(trimmed)) {
    std::string_view rest = std::string_view(trimmed).substr(5);
    // The first comma splits the rule: "When tests fail, rerun, then report" gives "tests fail"
    // and "rerun, then report".
    auto comma = rest.find(',');
    if (comma != std::string_view::npos) {
      std::string trigger = core::store::trim_white(rest.substr(0, comma));
      std::string guidance = core::store::trim_white(rest.substr(comma + 1));
      // An empty half, as in "When , stop", falls through and keeps the whole rule as both trigger
      // and guidance.
      if (!trigger.empty() && !guidance.empty()) return {trigger, guidance};
    }
  }
  return {trimmed, trimmed};
}

std::pair<core::store::Scope, std::string> parse_scope_arg(std::string_view text) {
  // Only the first colon separates, so "site:localhost:8080" keeps "localhost:8080" as its value;
  // with no colon the substr below takes the whole text.
  auto colon = text.find(':');
  std::string kind = core::store::trim_white(text.substr(0, colon));
  std::string value = colon == std::string_view::npos ? std::string() : core::store::trim_white(text.substr(colon + 1));
  std::optional<core::store::Scope> scope = from_word<core::store::Scope>(kind);
  if (!scope) throw Error("scope must be global, repo:<name>, language:<name> or site:<domain>");
  // The global scope needs no value; one given anyway is returned with it.
  if (*scope != core::store::Scope::global && value.empty())
    fail("scope {0} needs a value, e.g. {0}:example", word(*scope));
  return {*scope, value};
}

std::string pattern_line(const core::store::Pattern& whole) {
  const core::store::Pattern p = shown(whole);
  std::string scope =
      p.scope == core::store::Scope::global ? "" : fmt::format(" [{}: {}]", word(p.scope), printable(p.scope_value));
  return fmt::format("{} ({}, {:.2f}) When {}: {}{}", printable(p.id), word(p.status), p.confidence, printable(p.trigger),
                     printable(p.guidance), scope);
}

std::string outcome_line(const core::learn::MergeOutcome& outcome) {
  switch (outcome.kind) {
    case core::learn::MergeOutcome::Kind::added:
      return "Learned (review with `qb patterns inbox`): " + pattern_line(outcome.pattern);
    case core::learn::MergeOutcome::Kind::reinforced: return "Reinforced: " + pattern_line(outcome.pattern);
    case core::learn::MergeOutcome::Kind::matches_rejected:
      return "Skipped (you rejected this before): " + pattern_line(outcome.pattern);
  }
  // Fallback for a kind outside the three above.
  return pattern_line(outcome.pattern);
}

void print_learn_outcome(const core::learn::LearnReport& report) {
  for (const auto& outcome : report.learned) out(outcome_line(outcome) + "\n");
  // The deferral goes to standard error, so redirected output holds only results.
  if (report.reflect_error)
    notef("Reflection deferred ({}); run `qb reflect` later.\n", printable(reason_line(*report.reflect_error)));
  if (report.pruned > 0) outf("Pruned {} stale pattern{}.\n", report.pruned, report.pruned == 1 ? "" : "s");
}

void learn_command(const Commands::Learn& args) {
  core::store::Store store = open_store();
  // With an explicit trigger the rule is the guidance as written, commas included; split_rule runs
  // only without one.
  auto [trigger, guidance] = args.when ? std::pair<std::string, std::string>(*args.when, args.rule) : split_rule(args.rule);
  auto [scope, value] = parse_scope_arg(args.scope);
  core::learn::MergeOutcome outcome = core::learn::add_user_pattern(store, trigger, guidance, scope, value);
  switch (outcome.kind) {
    case core::learn::MergeOutcome::Kind::added: outf("Learned {}\n", pattern_line(outcome.pattern)); break;
    case core::learn::MergeOutcome::Kind::reinforced: outf("Updated existing pattern {}\n", pattern_line(outcome.pattern)); break;
    case core::learn::MergeOutcome::Kind::matches_rejected:
      outf("Matches a pattern you rejected earlier: {}\n", pattern_line(outcome.pattern));
      break;
  }
}

void patterns_command(const PatternsCommand& action) {
  core::store::Store store = open_store();
  using core::store::PatternStatus;
  std::visit(
      overloaded{
          [&](const PatternsCommand::List& a) {
            std::vector<PatternStatus> statuses{PatternStatus::pending, PatternStatus::approved};
            if (a.all) statuses.push_back(PatternStatus::rejected);
            auto patterns = store.list_patterns(statuses);
            if (patterns.empty()) out("No patterns yet. They are learned as you work, or teach one with `qb learn`.\n");
            for (const auto& p : patterns) out(pattern_line(p) + "\n");
          },
          [&](const PatternsCommand::Inbox&) {
            auto patterns = store.list_patterns({PatternStatus::pending});
            if (patterns.empty()) out("Inbox empty.\n");
            for (const auto& p : patterns) {
              out(pattern_line(p) + "\n");
              // Patterns with no source episodes get no origin line; others read like "from
              // episode #3, #7".
              if (p.source_episode_ids.empty()) continue;
              std::string ids;
              for (size_t i = 0; i < p.source_episode_ids.size(); ++i)
                ids += fmt::format("{}#{}", i ? ", " : "", p.source_episode_ids[i]);
              outf("    from episode {}\n", ids);
            }
            out("Approve, edit or reject with `qb patterns approve|edit|reject <id>`.\n");
          },
          [&](const PatternsCommand::Edit& a) {
            // An absent scope argument reaches the store as nullopt, distinct from an explicit
            // global.
            std::optional<std::pair<core::store::Scope, std::string>> scope;
            if (a.scope) scope = parse_scope_arg(*a.scope);
            core::store::Pattern p = store.edit_pattern(a.id, a.when, a.then, scope);
            outf("Updated {}\n", pattern_line(p));
          },
          [&](const PatternsCommand::Approve& a) {
            outf("Approved {}\n", pattern_line(store.set_pattern_status(a.id, PatternStatus::approved)));
          },
          [&](const PatternsCommand::Reject& a) {
            outf("Rejected {}\n", pattern_line(store.set_pattern_status(a.id, PatternStatus::rejected)));
          },
          [&](const PatternsCommand::Delete& a) {
            store.delete_pattern(a.id);
            outf("Deleted pattern {}.\n", a.id);
          },
          [&](const PatternsCommand::Search& a) {
            core::ProjectInfo project = core::detect_project(current_folder());
            core::llm::PatternContext context{a.query, project.languages, project.repo};
            for (const auto& hit : core::learn::relevant_patterns(store, a.query, context, a.count))
              outf("{:.2f}  {}\n", hit.similarity, pattern_line(hit.pattern));
          },
          [&](const PatternsCommand::ExportSkill& a) {
            core::store::Pattern pattern = store.get_pattern(a.id);
            std::filesystem::path dir;
            if (a.dir) {
              dir = *a.dir;
            } else {
              std::filesystem::path here = current_folder();
              // Without a folder argument the skill goes under the repository root, or under the
              // current folder when no root is found.
              dir = core::find_repo_root(here).value_or(here) / ".agents" / "skills";
            }
            std::filesystem::path written = core::learn::export_pattern_skill(dir, pattern, a.force);
            outf("Wrote {}. Review it; agents that read skills will use it.\n", written.string());
          },
      },
      action.value);
}

void reflect_command() {
  core::store::Store store = open_store();
  core::llm::Llm llm = load_llm();
  std::vector<core::store::WorkEpisode> episodes = store.unreflected_episodes();
  // outcomes is nullopt when the reflection threw, with the reason in error; a vector that is
  // present but empty means it ran and found nothing new.
  struct Result {
    int64_t id;
    std::optional<std::vector<core::learn::MergeOutcome>> outcomes;
    std::string error;
  };
  std::vector<Result> results;
  for (const auto& episode : episodes) {
    // Caught per episode so that one failure does not keep the later ones from being tried.
    try {
      results.push_back({episode.id, core::learn::reflect_episode(store, llm, episode), {}});
    } catch (const std::exception& e) {
      results.push_back({episode.id, std::nullopt, chain_text(e)});
    }
  }
  if (results.empty()) {
    out("Nothing to reflect on.\n");
    return;
  }
  size_t failed = 0;
  for (const auto& r : results) {
    if (!r.outcomes) {
      outf("episode {}: failed: {}\n", r.id, printable(reason_line(r.error)));
      ++failed;
    } else if (r.outcomes->empty()) {
      outf("episode {}: nothing new\n", r.id);
    } else {
      for (const auto& o : *r.outcomes) outf("episode {}: {}\n", r.id, outcome_line(o));
    }
  }
  // One that went through is progress; none is a failure of the command (a script retries it).
  if (failed < results.size()) return;
  // At this point every episode has failed, so one failure means one result and results[0] is that
  // episode.
  if (failed == 1) fail("the reflection failed; episode {} stays pending for the next `qb reflect`", results[0].id);
  fail("all {} reflections failed; the episodes stay pending for the next `qb reflect`", failed);
}

void episodes_command(const Commands::Episodes& args) {
  core::store::Store store = open_store();
  if (args.count == 0) return;
  // The count is unsigned and the limit signed: values above INT64_MAX are capped, since a plain
  // cast would turn them negative.
  int64_t limit = args.count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(args.count);
  for (const auto& e : store.recent_episodes(limit)) {
    outf("#{} {} {} [{}] {}\n", e.id, minute_text(e.created_at), word(e.kind), word(e.outcome),
         e.reflected_at ? "reflected" : "pending");
    std::string_view rest = e.summary;
    // Walks the summary line by line: "a\r\nb\n" prints "a" and "b", and the final line feed adds
    // no blank line.
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      outf("    {}\n", printable(line));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
}

}  // namespace qb::cli::commands
