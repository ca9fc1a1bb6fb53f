/*
 * Turns the events of an agent session into ledger writes, log lines and, where the agent can be
 * told something, an answer text. Session start and each prompt leave marks under ledger meta keys
 * and files in the session cache, and later events work from these: a prompt and a stop grade what
 * happened since prompt_at, and a subagent start recalls for the kept prompt. Most steps that can
 * fail alone have their own try block, so the steps after them still run. Longer work is handed to
 * the worker and the summariser.
 */
#include "memory/hooks/handlers.hpp"

#include <system_error>

#include <fmt/format.h>

#include "memory/grading/failure_hints.hpp"
#include "memory/grading/said_again.hpp"
#include "memory/grading/turn_grades.hpp"
#include "memory/guidance.hpp"
#include "memory/home_files.hpp"
#include "memory/hooks/frame.hpp"
#include "memory/hooks/procedure_writeback.hpp"
#include "memory/hooks/spawn.hpp"
#include "memory/hooks/topic.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/learnlog/keep_research.hpp"
#include "memory/llm/claude_cli.hpp"
#include "memory/recall/digest.hpp"
#include "memory/transcript/antigravity.hpp"
#include "memory/transcript/lines.hpp"
#include "memory/transcript/locate.hpp"
#include "memory/transcript/procedures.hpp"
#include "memory/transcript/research.hpp"
#include "memory/transcript/window.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::hooks {

namespace fs = std::filesystem;
using settings::AgentFeature;

namespace {

// The same head goes into the prompt file and the recall task, so a subagent's recall sees no more
// of the prompt than this.
constexpr size_t kPromptHead = 500;
// Handed to summary_due at turn end. It plays no part for a cut transcript, where the summariser
// is started without asking.
constexpr size_t kStopSummaryToolUses = 4;

// Goes to the agent in place of a digest, so that a failed recall does not look like an empty
// memory. This text is for a ledger that did not open, could_not_search for a digest that threw on
// an open one.
std::string could_not_read(const std::exception& e) {
  return fmt::format("Quillbarrow's learning memory could not be read ({}); no learnings were recalled for this task.",
                     chain_text(e));
}
std::string could_not_search(const std::exception& e) {
  return fmt::format(
      "Quillbarrow's learning memory could not be searched ({}); no learnings were recalled for this task.",
      chain_text(e));
}

// Two grades a and b give "[a word, b word]", with each grade's own word; an empty list gives
// "[]".
std::string graded_list(const std::vector<std::pair<std::string, research::Grade>>& grades) {
  std::string out = "[";
  for (size_t k = 0; k < grades.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("{} {}", grades[k].first, word(grades[k].second));
  }
  return out + "]";
}

}  // namespace

// Session start and a subagent without a known request share this text, so both recall for the
// same task.
std::string session_task(std::string_view project) {
  return fmt::format("{}: how to build, test and work in this project; what worked and what failed", project);
}

std::optional<std::string> hook_session_start(const settings::MemoryConfig& config, const ledger::HookInput& input,
                                              const fs::path& exe) {
  // A missing source counts as a fresh start; any other source starts no worker here. This comes
  // before the ledger is opened, so a ledger that throws does not keep the worker from starting.
  if (!input.source || *input.source == "startup") spawn_worker(config, exe, WorkerPhase::start);
  ledger::Ledger ledger = ledger::open_ledger(settings::ledger_path(config));
  // Done before the recall switch is looked at, so a project is registered even with recall off.
  ledger::register_project(ledger, ledger::hook_cwd(input));
  if (!feature_on(config, AgentFeature::recall)) return std::nullopt;
  // The first prompt of the session takes this time as its prompt_at, so it must be set before the
  // digest is served: what the digest shows then falls inside the first graded span.
  ledger::meta_put(ledger, fmt::format("started_at:{}", input.session_id), now_micros());
  const std::string project = ledger::hook_project(input);
  const std::optional<std::string> session =
      input.session_id.empty() ? std::nullopt : std::optional<std::string>(input.session_id);
  recall::RecallDigest digest = recall::recall_digest(config, ledger, project, session_task(project), "session", {}, session);
  io::memory_log(config, fmt::format("recall session {} project {}: {}", input.session_id, project,
                                 recall_source_word(digest.graph)));
  // The list starts anew with this digest's texts. hook_prompt loads it to keep them out of its
  // own digests.
  save_shown(config, input.session_id, digest.shown);
  return hook_output("SessionStart", digest.text);
}

// The order of the steps matters: the previous turn is graded against the old prompt_at before
// that key moves on, and the shown list is loaded before recall and saved after the last step that
// adds to it. Texts for the agent gather in context, and an empty context gives no answer.
std::optional<std::string> hook_prompt(const settings::MemoryConfig& config, const ledger::HookInput& input) {
  const std::string prompt = input.prompt.value_or("");
  const std::string& session = input.session_id;
  // Without a session id there is no key to keep marks under, and a blank prompt gives nothing to
  // recall for. Both leave before the ledger is opened.
  if (session.empty() || trim_white_space(prompt).empty()) return std::nullopt;
  const std::string project = ledger::hook_project(input);
  // The optional lets the ledger be opened inside the try block and still live until the function
  // ends.
  std::optional<ledger::Ledger> opened;
  try {
    opened.emplace(ledger::open_ledger(settings::ledger_path(config)));
  } catch (const std::exception& e) {
    log_failure(config, "recall", e);
    return hook_output("UserPromptSubmit", could_not_read(e));
  }
  ledger::Ledger& ledger = *opened;

  const std::string head = first_chars(prompt, kPromptHead);
  // A failed write costs only the kept copy that hook_subagent_start reads later; recall for this
  // prompt uses head from memory. The copy still holds any agent markup, which is stripped when it
  // is read back.
  try {
    const fs::path file = prompt_cache_path(config, session);
    write_home_file(config.home, file, head);
  } catch (const std::exception& e) {
    io::memory_log(config, fmt::format("could not save prompt for {}: {}", session, chain_text(e)));
  }
  // Empty when the prompt holds nothing but agent markup. Such a prompt neither grades the
  // previous turn nor moves an existing prompt_at, so the span opened by the user's last real
  // prompt stays open.
  const std::string user_text = strip_agent_markup(prompt);

  const std::string prompt_key = fmt::format("prompt_at:{}", session);
  const std::optional<std::string> previous = ledger::meta_get(ledger, prompt_key);
  if (previous && !user_text.empty()) {
    try {
      auto grades = grading::grade_on_prompt(ledger, session, user_text, *previous);
      if (!grades.empty()) io::memory_log(config, fmt::format("graded {}: {}", session, graded_list(grades)));
    } catch (const std::exception& e) {
      log_failure(config, "grading", e);
    }
  }
  const std::optional<std::string> started = ledger::meta_get(ledger, fmt::format("started_at:{}", session));
  // With a session started at 10:00 and a first prompt at 10:05, prompt_at becomes 10:00, so
  // grading also covers what session start served. A second prompt at 10:20 sets it to 10:20,
  // after the grading above has used 10:00. A first prompt of markup alone sets the key too.
  if (!previous) {
    ledger::meta_put(ledger, prompt_key, started ? *started : now_micros());
  } else if (!user_text.empty()) {
    ledger::meta_put(ledger, prompt_key, now_micros());
  }
  // Tells the session's first prompt from a later one. The shown list cannot do this, since it is
  // also empty when its file is missing or unreadable.
  const bool first = ledger::meta_claim(ledger, fmt::format("prompted:{}", session));

  std::vector<std::string> shown = load_shown(config, session);
  std::vector<std::string> context;
  if (feature_on(config, AgentFeature::prompt_recall)) {
    // An empty exclude list asks for the session-opening form of the digest; a later prompt in a
    // session that has shown nothing yet still wants the continuation form.
    std::vector<std::string> excluded = (!shown.empty() || first) ? shown : std::vector<std::string>{""};
    try {
      recall::RecallDigest digest = recall::recall_digest(config, ledger, project, fmt::format("{}: {}", project, head),
                                                          "task", excluded, session);
      io::memory_log(config, fmt::format("recall task {} project {}: {}, {} new, {} chars", session, project,
                                     recall_source_word(digest.graph), digest.shown.size(),
                                     char_count(digest.text)));
      // Added in memory only; the one save near the end writes these together with what the
      // guidance step adds.
      shown.insert(shown.end(), digest.shown.begin(), digest.shown.end());
      if (!digest.text.empty()) context.push_back(digest.text);
    } catch (const std::exception& e) {
      log_failure(config, "recall", e);
      // The agent is told that the search failed, and the guidance and topic steps still run.
      context.push_back(could_not_search(e));
    }
  }
  if (feature_on(config, AgentFeature::writeback)) {
    try {
      // Gets the stripped text, so that words inside agent markup are not taken for an instruction
      // of the user.
      const grading::SaidAgain counts = grading::said_again(config, ledger, project, user_text, session);
      if (!counts.kept.empty() || !counts.confirmed.empty()) {
        io::memory_log(config, fmt::format("guidance {} project {}: {} kept, {} confirmed", session, project,
                                       counts.kept.size(), counts.confirmed.size()));
        // The user has just said this, so it counts as shown and later digests of the session need
        // not repeat it.
        for (const Episode& kept : counts.kept) shown.push_back(kept.text);
      }
    } catch (const std::exception& e) {
      log_failure(config, "guidance", e);
    }
  }
  if (auto notice = topic_notice(config, session, prompt, input.transcript_path)) context.push_back(*notice);
  // Saved before the return for an empty context, because the guidance step can add to shown while
  // adding nothing to context.
  save_shown(config, session, shown);
  if (context.empty()) return std::nullopt;
  std::string text;
  // A digest and a notice are joined by one blank line; a single part stays as it is.
  for (size_t k = 0; k < context.size(); ++k) text += (k ? "\n\n" : "") + context[k];
  return hook_output("UserPromptSubmit", text);
}

// The key is checked first, so the search for the program runs only when no key is set.
bool summariser_available(const settings::MemoryConfig& config) {
  return config.llm_api_key.has_value() || llm::find_claude().has_value();
}

// Works through research, grading, procedures and the summariser in that order, on a text read
// once. Without a prompt_at key the grading is left out and the other steps still run.
void hook_stop(const settings::MemoryConfig& config, const ledger::HookInput& input, const fs::path& exe) {
  const std::string& session = input.session_id;
  if (!input.transcript_path || session.empty()) return;
  // Nothing but a regular file is read: a FIFO, a device, a socket or a folder in its place is
  // no transcript, like a missing file.
  std::error_code ec;
  // With the error_code form, a path that cannot be examined gives false instead of throwing, and
  // the hook ends without opening the ledger.
  if (!fs::is_regular_file(*input.transcript_path, ec)) return;
  ledger::Ledger ledger = ledger::open_ledger(settings::ledger_path(config));
  const std::string project = ledger::hook_project(input);
  FileTail read = RegularFile::open(*input.transcript_path).tail(transcript::kHookTranscriptBudget);
  // From here on text owns the bytes that the later steps view; of read, only the cut flag is used
  // again.
  const std::string text = transcript::antigravity_transcript_as_claude(std::move(read.bytes));
  // Turn numbers and the procedure and summary marks count lines from the transcript's start,
  // which a cut read does not see: of a cut transcript the end is only graded here; its research
  // and procedures are kept from the whole file by the summariser and the worker.
  const bool whole = !read.cut;
  // The shift by 20 turns bytes into whole MiB: a budget of 33554432 bytes, for instance, would be
  // logged as 32.
  if (!whole)
    io::memory_log(config,
                   fmt::format("stop {}: transcript over {} MiB, only its end read: research and procedures are "
                               "left to the summariser and the worker",
                               session, transcript::kHookTranscriptBudget >> 20));

  // A broken embedder must not silence grading and procedures at every turn: the research step is
  // logged and the turn's other work goes on.
  if (whole) {
    try {
      size_t kept = learnlog::keep_research(ledger, transcript::research_from_transcript(text, session, project));
      if (kept > 0) io::memory_log(config, fmt::format("research {}: {} kept at turn end", session, kept));
    } catch (const std::exception& e) {
      log_failure(config, "research", e);
    }
  }

  // Both gradings start at the prompt that opened this turn. They run on a cut transcript too, as
  // the first needs only the last turn's text and the second no text at all. Separate try blocks
  // let the second run when the first fails.
  if (auto since = ledger::meta_get(ledger, fmt::format("prompt_at:{}", session))) {
    try {
      size_t n = grading::grade_turn(ledger, session, *since, transcript::last_turn_text(text)).size();
      if (n > 0) io::memory_log(config, fmt::format("graded {}: {} correct at turn end", session, n));
    } catch (const std::exception& e) {
      log_failure(config, "grading", e);
    }
    try {
      size_t n = grading::hint_worked(ledger, session, *since).size();
      if (n > 0) io::memory_log(config, fmt::format("graded {}: {} failure hint(s) correct (no repeat)", session, n));
    } catch (const std::exception& e) {
      log_failure(config, "grading", e);
    }
  }

  // Research and grading above do not depend on this switch; procedures and summaries do.
  if (!feature_on(config, AgentFeature::writeback)) return;
  // The mark in write_back counts pieces from the file's start. With 900 pieces marked, a cut read
  // holding 400 would look as if nothing new had come.
  if (whole) {
    try {
      size_t n = write_back(config, ledger, session, text, project).size();
      if (n > 0) io::memory_log(config, fmt::format("procedures {}: {} kept (no LLM)", session, n));
    } catch (const std::exception& e) {
      log_failure(config, "procedures", e);
    }
  }
  // The summariser reads the whole file and makes the same checks itself, so it is started for
  // a transcript whose new lines the hook could not count.
  if (summariser_available(config) &&
      (!whole || transcript::summary_due(ledger, session, text, kStopSummaryToolUses))) {
    spawn_summary(config, exe, session, *input.transcript_path, ledger::hook_cwd(input));
  }
}

// A given transcript path is queued as it stands, without a check that the file exists. When none
// is given and none is found, the session is still queued, with an empty path.
void queue_session_for_writeback(const settings::MemoryConfig& config, std::string_view session,
                                 const std::optional<std::string>& transcript, const fs::path& cwd) {
  if (session.empty() || !feature_on(config, AgentFeature::writeback)) return;
  std::string file;
  if (transcript) {
    file = *transcript;
  } else if (auto found = transcript::find_session_transcript(session)) {
    file = found->string();
  }
  ledger::Ledger ledger = ledger::open_ledger(settings::ledger_path(config));
  ledger::queue_session(ledger, session, file, cwd.string());
}

// The session is queued before the worker starts, so that the worker can find it. The worker is
// started even when write-back is off or the id is empty and nothing was queued.
void hook_session_end(const settings::MemoryConfig& config, const ledger::HookInput& input, const fs::path& exe) {
  queue_session_for_writeback(config, input.session_id, input.transcript_path, ledger::hook_cwd(input));
  spawn_worker(config, exe, WorkerPhase::end);
}

// Works on the ledger the caller holds and returns the bare digest text, not the JSON answer that
// session start and prompts give.
std::optional<std::string> hook_subagent_start(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                               const ledger::HookInput& input, std::string_view agent_type) {
  if (!feature_on(config, AgentFeature::recall)) return std::nullopt;
  const std::string project = ledger::hook_project(input);
  // A missing kept prompt and one made only of markup both end up empty here, and the project-wide
  // task takes over.
  const std::string request = strip_agent_markup(last_prompt(config, input.session_id).value_or(""));
  const bool has_request = !request.empty();
  const std::string task = has_request ? fmt::format("{}: {}", project, request) : session_task(project);
  const std::optional<std::string> session =
      input.session_id.empty() ? std::nullopt : std::optional<std::string>(input.session_id);
  // Nothing is excluded and digest.shown is not saved. A text the main agent has seen can
  // therefore come again here, and what the subagent gets is not held back from the main agent
  // later.
  recall::RecallDigest digest =
      recall::recall_digest(config, ledger, project, task, has_request ? "task" : "session", {}, session);
  io::memory_log(config, fmt::format("recall subagent {} ({}) project {}: {} learning(s)", input.session_id, agent_type,
                                 project, digest.shown.size()));
  if (digest.text.empty()) return std::nullopt;
  return digest.text;
}

}  // namespace qb::memory::hooks
