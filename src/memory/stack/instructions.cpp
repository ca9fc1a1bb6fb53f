/*
 * Assembles the standing instruction from fixed paragraphs, picked by the bits of `features_off`.
 * The recall, tool and library texts are joined by spaces into one middle paragraph; a heading
 * goes before it when recall, prompt recall or the memory tools are on, and the advice on working
 * with the user closes the text in every case. The texts are views of constants, so nothing is
 * copied until the result is put together.
 */
#include "memory/stack/instructions.hpp"

#include <string_view>
#include <vector>

#include "memory/settings/config.hpp"

namespace qb::memory::stack {

namespace {

using settings::AgentFeature;

// One of these three opens the middle paragraph, according to whether learnings come at session
// start, with prompts, or both.
constexpr std::string_view kRecallBoth = "Learnings arrive as context when the session starts and with each new task.";
constexpr std::string_view kRecallStart = "Learnings arrive as context when the session starts.";
constexpr std::string_view kRecallPrompt = "Learnings for your task arrive as context with each prompt.";
// "Them" means the learnings named in the recall sentence, so this text has to follow one of those
// directly.
constexpr std::string_view kGuidance =
    "Follow the user guidance in them unless the user says otherwise; it never permits a destructive action without "
    "asking. Research recalled as proven is a dated answer: use it, citing its date and source, instead of looking it "
    "up again, unless the user wants a fresh check or it doesn't cover the question. Run any verify command a "
    "recalled procedure gives.";
constexpr std::string_view kTools =
    "Search with the memory_search tool before work the recalled learnings don't cover, and again when the task "
    "moves to a new area. Record with memory_record (kind worked, failed, decision or environment; for a failure, why "
    "and what to do instead) without waiting to be asked. When the user says how they want something done or "
    "corrects you, record it at once as kind decision starting \"User guidance: \". Record what the code can't tell "
    "the next session: the fix for a specific error, a non-obvious command, a decision and its reason.";
constexpr std::string_view kLibrary =
    "The team library holds files and codebases your team shared: find them with library_search, open them with "
    "library_read.";
// The two headings must be kept in step: they differ in whether the search is said to go to the
// memory graph or to the recalled learnings.
constexpr std::string_view kHeadingGraph =
    "Learning memory. Use the learnings recalled for this project, and search the memory graph for anything the task "
    "needs that they don't cover. Record each thing that worked, failed or was decided as soon as you know it "
    "(approach, outcome, why), not at the end: a session can close when it goes idle. Leave out `space` unless the "
    "whole team should reuse it (team) or it must stay on this machine (private).";
constexpr std::string_view kHeadingLocal =
    "Learning memory. Use the learnings recalled for this project, and search them for anything the task needs that "
    "they don't cover. Record each thing that worked, failed or was decided as soon as you know it (approach, "
    "outcome, why), not at the end: a session can close when it goes idle. Leave out `space` unless the whole team "
    "should reuse it (team) or it must stay on this machine (private).";
constexpr std::string_view kWorking =
    "Working with the user. Act on the most likely reading of a request without asking first, and say which reading "
    "you took so they can redirect you. Ask only when blocked: deleting data or anything hard to undo, accepting a "
    "legal agreement, entering credentials, spending money, or publishing outside this machine; then ask once, with "
    "all your questions together.\n\n"
    "Working on code. Read the code you will change and follow its conventions. Make the smallest change that does "
    "the job, without unrequested refactors. Check it with the project's own build, tests or linter, and fix what "
    "fails before you report. If an approach fails twice, stop and rethink it instead of retrying. Keep context lean: "
    "search rather than read whole files, and trim long command output (tail, grep). Finish with what changed, how "
    "you checked it, and what is left.";

}  // namespace

std::string memory_instructions(uint16_t features_off) {
  // A set bit means off, so 0 switches on every feature asked about here.
  auto on = [&](AgentFeature f) { return (features_off & settings::feature_bit(f)) == 0; };
  const bool recall = on(AgentFeature::recall), prompt = on(AgentFeature::prompt_recall);
  const bool tools = on(AgentFeature::memory_tools);
  std::vector<std::string_view> parts;
  if (recall || prompt) {
    // Both on gives kRecallBoth, recall alone kRecallStart, and prompt recall alone kRecallPrompt;
    // the outer test rules out neither.
    parts.push_back(recall && prompt ? kRecallBoth : recall ? kRecallStart : kRecallPrompt);
    parts.push_back(kGuidance);
  }
  if (tools) parts.push_back(kTools);
  if (on(AgentFeature::library)) parts.push_back(kLibrary);
  std::string middle;
  for (auto part : parts) {
    // The space goes in front of each part but the first, so the paragraph has none at either end.
    if (!middle.empty()) middle += ' ';
    middle += part;
  }
  // Without recall and tools the learning heading would announce something the session doesn't
  // have. What is left is the library text, if on, and the working advice; with the library off
  // too, the advice stands alone, without leading blank lines.
  if (!recall && !prompt && !tools) return middle.empty() ? std::string(kWorking) : middle + "\n\n" + std::string(kWorking);
  // Reached only with a recall or tool text present, so `middle` can't be empty here. The graph
  // feature merely chooses the heading: on by itself it adds no text.
  std::string heading(on(AgentFeature::memory_graph) ? kHeadingGraph : kHeadingLocal);
  return heading + "\n\n" + middle + "\n\n" + std::string(kWorking);
}

}  // namespace qb::memory::stack
