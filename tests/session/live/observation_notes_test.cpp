// Observation notes: a failed command and a later working one of the same kind give a note,
// shown once as a notice and sent once with the next prompt.
#include <gtest/gtest.h>

#include "session/info_events.hpp"
#include "session/live/observation_notes.hpp"

namespace qb::session::live {
namespace {

// A turn built from (command, failed, output) triples: a tool_use and its tool_result each.
std::vector<ChatItem> turn(const std::vector<std::tuple<std::string, bool, std::string>>& commands) {
  std::vector<ChatItem> items;
  int n = 0;
  for (const auto& [command, failed, output] : commands) {
    // Ids run t1, t2 and so on, starting again with every call. Two turns joined in one log
    // therefore share ids, which does not mix them up because only the last turn is examined.
    std::string id = "t" + std::to_string(++n);
    // The command text is in the call and the outcome in the result, so the pair has to carry the
    // same id for the two to be matched.
    items.push_back(ChatItem{ChatItem::ToolUse{id, "Bash", Json{{"command", command}}}});
    items.push_back(ChatItem{ChatItem::ToolResult{id, output, failed}});
  }
  return items;
}

TEST(CommandKey, ProgramAndFirstWordAfterSetup) {
  // The key is the program and its first word that is not an option, taken from the first segment
  // that is not setup. For "export A=1; /usr/bin/cargo --quiet build --release" the export is
  // skipped, the folder is cut from cargo and --quiet is passed over, which leaves "cargo build".
  // "make -j4" has no such word, so its key is "make" alone. Segments end at &&, a semicolon, a
  // pipe or a line break. Blank text gives an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"git comit -m x", "git comit"},
      {"git commit -m x", "git commit"},
      {"npm test -- --watch=false", "npm test"},
      {"cd app && make build", "make build"},
      {"cd app && make -j4", "make"},
      {"export A=1; /usr/bin/cargo --quiet build --release", "cargo build"},
      {"source env.sh | . x\npytest -q tests/", "pytest tests/"},
      {"cd app", "cd app"},  // nothing but setup: the whole command
      {"pushd a; popd", "pushd a;"},  // the whole command's words, separator and all
      {"   ", ""},
      {"ls", "ls"},
  };
  for (const auto& [command, key] : cases) EXPECT_EQ(command_key(command), key) << command;
}

TEST(ObservationNotes, FailedThenWorkedPairsOfTheSameKind) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, bool, std::string>> commands;
    std::vector<std::string> notes;
  };
  // Longer than the 200 characters a note quotes, so the cut and its "…" both show in the expected
  // text.
  const std::string three_hundred(300, 'e');
  // A pair needs a failure, then a later success with the same key but other text. "make" and
  // "make -j4" share the key "make" and give a note, while "git comit" and "git commit" differ and
  // give none. Two identical failures before one success would give the same note twice, so it is
  // kept once. From the output the last two lines are quoted, joined by " / " and without their
  // CR: l1 to l5 become "l4 / l5".
  const Case cases[] = {
      {"different keys", {{"git comit -m x", true, "not a git command"}, {"git commit -m x", false, "ok"}}, {}},
      {"same key, other text",
       {{"npm test", true, "1 failing"}, {"npm test -- --watch=false", false, "ok"}},
       {"`npm test` failed (1 failing); then `npm test -- --watch=false` worked"}},
      {"the same failure twice gives one note",
       {{"make", true, "err"}, {"make", true, "err"}, {"make -j4", false, ""}},
       {"`make` failed (err); then `make -j4` worked"}},
      {"last two lines of five, CR LF endings",
       {{"cd app && make", true, "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\n"}, {"cd app && make -j4", false, ""}},
       {"`cd app && make` failed (l4 / l5); then `cd app && make -j4` worked"}},
      {"cut at 200 characters",
       {{"cargo build", true, three_hundred}, {"cargo build --offline", false, ""}},
       {"`cargo build` failed (" + std::string(200, 'e') + "…); then `cargo build --offline` worked"}},
      {"setup segments differ, keys differ", {{"cd app && make build", true, "e"}, {"cd app && make all", false, ""}}, {}},
      {"the same text working again is no pair", {{"make", true, "e"}, {"make", false, ""}}, {}},
      {"a success before the failure does not count", {{"make -j4", false, ""}, {"make", true, "e"}}, {}},
      {"one note per failure, the first later success",
       {{"pytest a", true, "E1"}, {"pytest a -x", false, ""}, {"pytest a -q", false, ""}},
       {"`pytest a` failed (E1); then `pytest a -x` worked"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the line number is the same for all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed_then_worked_notes(turn(c.commands)), c.notes);
  }
}

TEST(ObservationNotes, CommandsComeFromTheMatchingToolCall) {
  // All calls come before all results, so pairing by position would go wrong; only the ids link
  // them. Call "a" has its command under "cmd" and is trimmed. In "b" the "command" value is a
  // number, so "cmd" is used instead. Results "c", "d" and "missing" have no usable command and
  // are passed over without ending the scan. The two commands left share the key "go test".
  std::vector<ChatItem> items = {
      ChatItem{ChatItem::ToolUse{"a", "Shell", Json{{"cmd", "  go test ./...  "}}}},
      ChatItem{ChatItem::ToolUse{"b", "Shell", Json{{"command", 5}, {"cmd", "go test -run X ./..."}}}},
      ChatItem{ChatItem::ToolUse{"c", "Read", Json{{"path", "x"}}}},
      ChatItem{ChatItem::ToolUse{"d", "Shell", Json{{"command", "   "}}}},
      ChatItem{ChatItem::ToolResult{"c", "no command", true}},
      ChatItem{ChatItem::ToolResult{"d", "blank", true}},
      ChatItem{ChatItem::ToolResult{"missing", "no call", true}},
      ChatItem{ChatItem::ToolResult{"a", "FAIL", true}},
      ChatItem{ChatItem::ToolResult{"b", "ok", false}},
  };
  EXPECT_EQ(failed_then_worked_notes(items),
            std::vector<std::string>{"`go test ./...` failed (FAIL); then `go test -run X ./...` worked"});
}

TEST(ObservationNotes, DeliveredOnceWithTheNextPrompt) {
  std::vector<std::string> pending;
  std::vector<ChatItem> log = {ChatItem{ChatItem::User{"build it"}}};
  for (ChatItem& item : turn({{"make", true, "boom"}, {"make -k", false, ""}})) log.push_back(item);

  // One call does two things: it returns the notice to show in the chat and leaves the bare notes
  // in pending, where they wait for the next prompt.
  std::optional<ChatItem> notice = note_observation(log, pending);
  ASSERT_TRUE(notice);
  EXPECT_EQ(write_chat_item(*notice),
            R"({"kind":"notice","text":"Quillbarrow noticed: `make` failed (boom); then `make -k` worked"})");
  EXPECT_EQ(pending, std::vector<std::string>{"`make` failed (boom); then `make -k` worked"});

  // A later turn without notes keeps them; the turn is what follows the last user item.
  log.push_back(ChatItem{ChatItem::User{"and test"}});
  for (ChatItem& item : turn({{"make test", false, ""}})) log.push_back(item);
  // This turn has a success but no failure before it, so there is no notice, and pending is left
  // as it was.
  EXPECT_FALSE(note_observation(log, pending));
  ASSERT_EQ(pending.size(), 1u);

  // Taking the notes empties pending, which is what keeps them from being sent twice. They are
  // also returned beside the text, so that a caller whose send fails still has them.
  NotedPrompt first = take_pending_notes(pending, "next step");
  EXPECT_EQ(first.text,
            "Quillbarrow noticed in your last turn:\n"
            "- `make` failed (boom); then `make -k` worked\n"
            "If any is worth keeping, record it with the memory_record tool (kind failed, with why and instead) in "
            "your own words. Then carry on with the message below.\n\nnext step");
  EXPECT_EQ(first.notes.size(), 1u);
  EXPECT_TRUE(pending.empty());
  NotedPrompt second = take_pending_notes(pending, "again");
  // With nothing pending the user's message goes out unchanged, with no heading or blank line
  // before it.
  EXPECT_EQ(second.text, "again");
  EXPECT_TRUE(second.notes.empty());
}

TEST(ObservationNotes, ASendThatFailedPutsItsNotesBack) {
  std::vector<std::string> pending = {"n1", "n2"};
  NotedPrompt taken = take_pending_notes(pending, "go");
  ASSERT_TRUE(pending.empty());
  put_back_notes(pending, taken.notes);
  EXPECT_EQ(pending, (std::vector<std::string>{"n1", "n2"}));
  // Putting the notes back restores their order as well, so the retried prompt is the same text,
  // character for character.
  EXPECT_EQ(take_pending_notes(pending, "go").text, taken.text);  // the retry sends them

  // A turn that ended meanwhile left newer notes: those stay.
  taken = take_pending_notes(pending, "go");
  pending = {"newer"};
  put_back_notes(pending, taken.notes);
  EXPECT_EQ(pending, std::vector<std::string>{"newer"});
}

TEST(ObservationNotes, ANewTurnsNotesReplaceUndeliveredOnes) {
  std::vector<std::string> pending = {"old note"};
  // Two separate pairs in one turn, with keys "a x" and "b y". Their notes come out in the order
  // of the failures, and "old note" is gone from pending.
  std::vector<ChatItem> log = turn({{"a x", true, "e1"}, {"a x -v", false, ""}, {"b y", true, "e2"}, {"b y --z", false, ""}});
  ASSERT_TRUE(note_observation(log, pending));  // no user item: the whole log is the turn
  EXPECT_EQ(pending, (std::vector<std::string>{"`a x` failed (e1); then `a x -v` worked",
                                               "`b y` failed (e2); then `b y --z` worked"}));
  // The notice is a single line with the notes joined by "; ", while the prompt text below gives
  // each note a line of its own starting with "- ".
  EXPECT_EQ(observation_notice_text(pending),
            "Quillbarrow noticed: `a x` failed (e1); then `a x -v` worked; `b y` failed (e2); then `b y --z` worked");
  // This is the block without the user's message. take_pending_notes puts a blank line and the
  // message after it, so the text here has no line break at its end.
  EXPECT_EQ(pending_notes_text(pending),
            "Quillbarrow noticed in your last turn:\n- `a x` failed (e1); then `a x -v` worked\n- `b y` failed (e2); "
            "then `b y --z` worked\nIf any is worth keeping, record it with the memory_record tool (kind failed, with "
            "why and instead) in your own words. Then carry on with the message below.");
}

}  // namespace
}  // namespace qb::session::live
