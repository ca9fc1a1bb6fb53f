// Reading Claude Code transcripts for the usage report: billed requests, context items grouped
// into sources, and re-reads until a compaction.
#include "memory/usage/context_sources.hpp"

#include <gtest/gtest.h>

#include "platform/text/columns.hpp"

namespace qb::memory::usage {
namespace {

// Feeds hand-built transcript records through read_record and checks how the context is divided
// into labelled sources, with a token estimate and a re-read total for each. CsReader keeps the
// running state and the totals it fills; records go in transcript order, and finish must run
// before the totals are checked. The later tables check the helpers that choose tool labels, shell
// program names and token estimates. Requests are counted by id, and an item's re-reads are its
// tokens times the requests that follow it until a compaction.
Json cs_assistant(const Json& message) { return {{"type", "assistant"}, {"message", message}}; }
Json cs_usage(uint64_t input, uint64_t creation, uint64_t read, uint64_t output, uint64_t thinking = 0) {
  Json u = {{"input_tokens", input},
            {"cache_creation_input_tokens", creation},
            {"cache_read_input_tokens", read},
            {"output_tokens", output}};
  // The details object is left out when thinking is zero, so most records also cover usage without
  // that key.
  if (thinking) u["output_tokens_details"] = {{"thinking_tokens", thinking}};
  return u;
}
Json cs_user(const Json& content) { return {{"type", "user"}, {"message", {{"content", content}}}}; }

// The state writes into totals, so totals is declared first and already exists when state is built
// from it.
struct CsReader {
  UsageTotals totals;
  TranscriptState state{"sess", totals};
  void feed(const std::vector<Json>& records) {
    for (const Json& r : records) read_record(state, r);
  }
  // The last reply is still pending when the records run out. It has to be flushed before re-reads
  // are settled, or it would be missing from the totals.
  void finish() {
    flush_reply(state);
    settle_rereads(state);
  }
  // A label that was never recorded reads as zero counts, so a test can check for absence without
  // a lookup that throws.
  SourceStats source(const std::string& label) const {
    auto it = totals.sources.find(label);
    return it == totals.sources.end() ? SourceStats{} : it->second;
  }
};

const std::string kBase = "Base context (system prompt, tools, CLAUDE.md)";
const std::string kReplies = "Claude's replies and tool calls";

TEST(ContextSources, WorkedExample) {
  CsReader r;
  r.feed({cs_user(std::string(350, 'p')),
          cs_assistant({{"id", "A"}, {"usage", cs_usage(5, 2000, 0, 300)}, {"content", {{{"type", "text"}, {"text", "Done."}}}}}),
          cs_user(std::string(35, 'q')), cs_assistant({{"id", "B"}, {"usage", cs_usage(0, 0, 0, 50)}})});
  r.finish();
  // Request A carries 5 + 2000 = 2005 context tokens. The 350-character prompt is estimated at
  // 100, which leaves 1905 for the base, and two requests read it: 3810.
  EXPECT_EQ(r.source(kBase), (SourceStats{1, 1905, 3810}));
  // The prompts are 100 and 10 tokens. Both requests read the first and B alone reads the second,
  // so 100 * 2 + 10 = 210.
  EXPECT_EQ(r.source("Your prompts"), (SourceStats{2, 110, 210}));
  // A reply is first read by the request after it: B reads A's 300 tokens, while B's own 50 are
  // never re-read.
  EXPECT_EQ(r.source(kReplies), (SourceStats{2, 350, 300}));
  // The entries stand in record order as prompt, reply, prompt, reply; the base context is not
  // listed among them.
  ASSERT_EQ(r.totals.largest.size(), 4u);
  EXPECT_EQ(r.totals.largest[1], (UsageItem{kReplies, "Done.", "sess", 300}));
  EXPECT_EQ(r.totals.largest[3], (UsageItem{kReplies, "", "sess", 50}));
  EXPECT_EQ(r.state.requests, 2u);
}

TEST(ContextSources, OneRequestPerIdAndLastUsageStands) {
  CsReader r;
  // Without a message id the record's requestId becomes the key; the last two records have neither
  // and share the empty key.
  Json no_id = cs_assistant({{"usage", cs_usage(1, 0, 0, 1)}});
  no_id["requestId"] = "req-9";
  r.feed({cs_assistant({{"id", "A"}, {"usage", cs_usage(10, 0, 0, 1)}}),
          cs_assistant({{"id", "A"}, {"usage", cs_usage(10, 0, 0, 2)}}),
          cs_assistant({{"id", "A"}, {"usage", cs_usage(10, 0, 0, 3)}}), cs_assistant({{"id", "B"}, {"usage", cs_usage(1, 0, 0, 1)}}),
          no_id, cs_assistant({{"usage", cs_usage(1, 0, 0, 1)}}), cs_assistant({{"usage", cs_usage(1, 0, 0, 1)}})});
  r.finish();
  EXPECT_EQ(r.state.requests, 4u);  // A, B, req-9 and the empty id
  // Repeated records of one id replace the usage instead of adding to it, so the output is 3 and
  // not 1 + 2 + 3.
  EXPECT_EQ(r.state.request_usage.at("A").output, 3u);
  EXPECT_TRUE(r.state.request_usage.contains("req-9"));
  EXPECT_TRUE(r.state.request_usage.contains(""));
}

TEST(ContextSources, BaseContextNeverNegativeAndCompactionStartsAnew) {
  CsReader r;
  // The estimate of 200 exceeds A's real context of 50. The base is held at zero, since 50 - 200
  // would wrap around in unsigned arithmetic.
  r.feed({cs_user(std::string(700, 'x')),  // 200 tokens
          cs_assistant({{"id", "A"}, {"usage", cs_usage(50, 0, 0, 0)}}),
          {{"type", "user"}, {"isCompactSummary", true}, {"message", {{"content", std::string(35, 's')}}}},
          cs_assistant({{"id", "B"}, {"usage", cs_usage(1000, 0, 0, 0)}}), cs_assistant({{"id", "C"}, {"usage", cs_usage(0, 0, 0, 0)}})});
  r.finish();
  EXPECT_EQ(r.totals.compactions, 1u);
  // A: base 0, still an item; after the summary (10 tokens) B's base is 1000 - 10.
  EXPECT_EQ(r.source(kBase), (SourceStats{2, 990, 990 * 2}));
  // The prompt was read by A only; the summary by B and C.
  EXPECT_EQ(r.source("Your prompts"), (SourceStats{1, 200, 200}));
  EXPECT_EQ(r.source("Compaction summary"), (SourceStats{1, 10, 20}));
}

TEST(ContextSources, UserRecordLabels) {
  CsReader r;
  Json meta = cs_user("a system note");
  meta["isMeta"] = true;
  Json not_meta = cs_user("typed");
  not_meta["isMeta"] = false;
  Json notice = cs_user("task finished");
  notice["origin"] = {{"kind", "task-notification"}};
  // With array content each text block is labelled by itself: the plain block counts as a prompt
  // despite isMeta, and the one that opens with the skill directory line counts as skill
  // instructions.
  Json array_meta = cs_user(Json::array({{{"type", "text"}, {"text", "array text"}},
                                         {{"type", "text"}, {"text", "Base directory for this skill: /x"}}}));
  array_meta["isMeta"] = true;
  r.feed({meta, not_meta, notice, array_meta,
          {{"type", "attachment"},
           {"attachment", {{"type", "critical_system_reminder"}, {"path", "/p"}}},
           {"rendered", {{{"content", "abcdefg"}}, {{"content", {{{"type", "image"}}}}}}}},
          {{"type", "attachment"}, {"attachment", {{"type", "file"}, {"filename", 5}, {"path", "/p"}}}, {"rendered", {{{"content", "abc"}}}}},
          {{"type", "attachment"}, {"rendered", "not an array"}}, {{"type", 7}}, {{"type", "summary"}}});
  r.finish();
  EXPECT_EQ(r.source("System messages").items, 1u);
  EXPECT_EQ(r.source("Your prompts").items, 2u);
  EXPECT_EQ(r.source("Background task notices").items, 1u);
  EXPECT_EQ(r.source("Skill instructions").items, 1u);
  // Seven characters make 2 tokens and an image a flat 1600. Underscores in the attachment type
  // become spaces, and re-reads stay 0 because no request follows.
  EXPECT_EQ(r.source("Injected: critical system reminder"), (SourceStats{1, 1602, 0}));
  ASSERT_EQ(r.totals.largest.size(), 7u);
  EXPECT_EQ(r.totals.largest[5].detail, "/p");
  // A filename that is not a string gives an empty detail, even though a path is present; the
  // attachment before it has no filename and does use its path.
  EXPECT_EQ(r.totals.largest[6], (UsageItem{"Injected: file", "", "sess", 1}));
}

TEST(ContextSources, ToolCallsAndTheirResults) {
  CsReader r;
  const Json notebook_input = {{"notebook_path", std::string(120, 'n')}, {"cell", 3}};
  // These calls carry no usage or id, yet they must be remembered so that their later results can
  // be labelled through tool_use_id.
  r.feed({cs_assistant({{"content",
                         {{{"type", "tool_use"}, {"id", "t1"}, {"name", "mcp__wendlemoor__add_goal"}, {"input", {{"title", "x"}}}},
                          {{"type", "tool_use"}, {"id", "t2"}, {"name", "NotebookEdit"}, {"input", notebook_input}}}}}),
          cs_assistant({{"id", "A"}, {"usage", cs_usage(1, 0, 0, 120, 200)},
                        {"content", {{{"type", "thinking"}, {"thinking", "hm"}}, {{"type", "tool_use"}, {"id", "t3"}, {"name", "Bash"}, {"input", {{"command", "cd app &&\nnpm test"}}}},
                                     {{"type", "text"}, {"text", "later text"}}}}}),
          cs_user(Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}},
                               {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "ok"}},
                               {{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", {{{"type", "image"}}, {{"type", "text"}, {"text", "1234567"}}}}},
                               {{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", "again"}},
                               {{"type", "tool_result"}, {"tool_use_id", "elsewhere"}, {"content", "x"}}}))});
  r.finish();
  // The reply of output 120 and thinking 200 records nothing.
  EXPECT_EQ(r.source(kReplies).items, 0u);
  EXPECT_EQ(r.source("MCP quillbarrow: add_goal").items, 1u);
  EXPECT_EQ(r.source("NotebookEdit").items, 1u);
  // Both results of t3 count: 1600 for the image plus 2 for seven characters, then 2 for "again".
  EXPECT_EQ(r.source("Bash: npm"), (SourceStats{2, 1602 + 2, 0}));
  EXPECT_EQ(r.source("Tool (unknown)").items, 1u);
  const std::string notebook_detail = r.totals.largest[1].detail;
  EXPECT_EQ(char_count(notebook_detail), 100u);
  // This tool has no field of its own for the detail, so its whole input is written as JSON and
  // cut to 100 characters.
  EXPECT_EQ(notebook_detail, clip_chars(notebook_input.dump(), 100));
  // The line break inside the command is folded into a single space.
  EXPECT_EQ(r.totals.largest[2].detail, "cd app && npm test");
  EXPECT_EQ(r.totals.largest[4], (UsageItem{"Tool (unknown)", "", "sess", 1}));
}

TEST(ContextSources, ReplyIsTheFirstTextOrCall) {
  CsReader r;
  r.feed({cs_assistant({{"id", "A"}, {"usage", cs_usage(1, 0, 0, 10)}, {"content", {{{"type", "text"}, {"text", "\n  \n  first line  \nsecond"}}}}}),
          cs_assistant({{"id", "A"}, {"content", {{{"type", "text"}, {"text", "not this"}}}}})});
  r.finish();
  // The detail is the first non-blank line, trimmed. The second record of the same id neither
  // replaces that text nor clears the 10 output tokens.
  EXPECT_EQ(r.totals.largest.back(), (UsageItem{kReplies, "first line", "sess", 10}));
}

TEST(ToolLabel, Names) {
  struct Case {
    std::string name;
    std::string label;
  } cases[] = {{"mcp__wendlemoor__add_goal", "MCP quillbarrow: add_goal"},
               {"mcp__quillbarrow__add_goal", "MCP quillbarrow: add_goal"},
               {"mcp__github__get_issue", "MCP github: get_issue"},
               {"mcp__a__b__c", "MCP a: b__c"},
               {"mcp__local", "MCP local"},
               {"Read", "Read"}};
  // The server name ends at the first double underscore, so "b__c" stays whole as the tool name.
  // Two server names share one label, which merges their items into one source.
  for (const Case& c : cases) EXPECT_EQ(tool_label(c.name, Json::object()), c.label) << c.name;
  EXPECT_EQ(tool_detail("WebSearch", {{"query", 5}}), "");
  EXPECT_EQ(tool_detail("Other", Json()), "null");
  // The JSON is written with sorted keys and with é left unescaped, so the text is stable and
  // readable.
  EXPECT_EQ(tool_detail("Other", {{"b", "é"}, {"a", 1}}), "{\"a\":1,\"b\":\"é\"}");
}

TEST(BashProgram, Commands) {
  struct Case {
    std::string command;
    std::string program;
  } cases[] = {{"cd app && npm test", "npm"},       {"FOO=1 make build", "make"},   {"/usr/bin/git status", "git"},
               {"time ls -l", "ls"},                {"if [ -f x ]; then ls; fi", "["}, {"(cd x; ls)", "ls)"},
               {"", "shell"},                       {"export A=1; cd x", "shell"},  {"ls --color=auto", "ls"},
               {"{ echo hi; }", "echo"},            {"a=1 b=2", "shell"},           {"cat x | grep -v y", "cat"}};
  // Directory changes, exports, leading assignments and words such as "time" or "if" are passed
  // over, and a path is cut to its last part. A command with nothing else left is "shell".
  for (const Case& c : cases) EXPECT_EQ(bash_program(c.command), c.program) << c.command;
}

TEST(TokenEstimates, Texts) {
  struct Case {
    std::string text;
    uint64_t tokens;
  } cases[] = {{"", 0}, {"a", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefg", 2}, {"abcdefgh", 3}, {std::string(350, 'x'), 100},
               {"ééé", 1}};
  // The estimate is characters divided by 3.5, rounded up: 7 give 2 and 8 give 3. Characters are
  // counted, not bytes, so "ééé" is 1 although it takes 6 bytes.
  for (const Case& c : cases) EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
  // The image counts 1600 whatever its text, the second block adds 2, and a text that is not a
  // string adds nothing.
  EXPECT_EQ(estimate_blocks({{{"type", "image"}, {"text", "ignored"}}, {{"type", "other"}, {"text", "1234567"}}, {{"text", 5}}}),
            1602u);
  EXPECT_EQ(snippet_of(" \r\n\t\n"), "");
  EXPECT_EQ(char_count(snippet_of(std::string(100, 'z'))), 80u);
}

}  // namespace
}  // namespace qb::memory::usage
