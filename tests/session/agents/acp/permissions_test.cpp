// Permission requests as items (Kiro's "_meta" included), decisions as outcomes, and the file
// requests' reading and writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/error.hpp"
#include "session/agents/acp/permissions.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents::acp {
namespace {

namespace fs = std::filesystem;

// The expected input shows where its parts come from: the raw input or the known one, "_kind" from
// the tool call or Kiro's data, and "path" from the consent's resource when nothing rules it out.
TEST(AcpPermissions, ItemsTakeTheirInputFromTheRequestTheKnownCallOrKiro) {
  struct Case {
    std::string params;
    std::optional<Json> known;
    std::string input, tool_name;
    std::optional<std::string> description, tool_use_id;
  };
  // The name falls back from the title to the tool call's own kind and then to "a tool". A kind
  // derived from Kiro's data does not count for this: the third case has "_kind" edit and is still
  // named "a tool". The description comes from the title alone and stays empty without one.
  const std::vector<Case> cases = {
      // Kiro: the kind from its tool id, the path from the consent's resource in the workspace.
      {R"({"toolCall":{"toolCallId":"k1","title":"Reading notes"},"_meta":{"kiro":{"toolId":"fs_read",)"
       R"("consent":{"resource":"docs/notes.md","workspaceRoot":"/w"}}}})",
       std::nullopt, R"({"_kind":"read","path":"/w/docs/notes.md"})", "Reading notes", "Reading notes", "k1"},
      // A command tool keeps the resource out and takes Kiro's command.
      {R"({"toolCall":{"toolCallId":"k2","title":"Run"},"_meta":{"kiro":{"toolId":"execute_bash","command":"ls -l",)"
       R"("consent":{"resource":"x","workspaceRoot":"/w"}}}})",
       std::nullopt, R"({"_kind":"execute","command":"ls -l"})", "Run", "Run", "k2"},
      // A file_path in the raw input keeps the resource out; the capability gives the kind.
      {R"({"toolCall":{"rawInput":{"file_path":"/w/a"}},"_meta":{"kiro":{"consent":{"capability":"fs_write",)"
       R"("resource":"/etc/x"}}}})",
       std::nullopt, R"({"_kind":"edit","file_path":"/w/a"})", "a tool", std::nullopt, std::nullopt},
      // An absolute resource stands alone.
      {R"({"toolCall":{"kind":"read"},"_meta":{"kiro":{"consent":{"resource":"/etc/hosts","workspaceRoot":"/w"}}}})",
       std::nullopt, R"({"_kind":"read","path":"/etc/hosts"})", "read", std::nullopt, std::nullopt},
      // An empty raw input gives way to the input already known for the call.
      {R"({"toolCall":{"toolCallId":"c","rawInput":{}}})", Json{{"command", "ls"}}, R"({"command":"ls"})", "a tool",
       std::nullopt, "c"},
      {R"({"options":[]})", std::nullopt, "{}", "a tool", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A case without a known input passes a null pointer, which stands for a call not heard of
    // before.
    ChatItem::Permission item = permission_item_from_request(Json(5), Json::parse(c.params), c.known ? &*c.known : nullptr);
    EXPECT_EQ(item.input.dump(), c.input) << c.params;
    EXPECT_EQ(item.tool_name, c.tool_name) << c.params;
    EXPECT_EQ(item.description, c.description) << c.params;
    EXPECT_EQ(item.tool_use_id, c.tool_use_id) << c.params;
    EXPECT_EQ(item.request_id, "5");
    EXPECT_FALSE(item.decision);
  }
  // The request id is kept as JSON text, quotes included, so the number 7 and the string "7" stay
  // two different requests.
  EXPECT_EQ(permission_item_from_request(Json("7"), Json::object(), nullptr).request_id, "\"7\"");
  const Json options = Json::parse(R"({"options":[{"optionId":"a","kind":"allow_once"}]})");
  EXPECT_EQ(permission_item_from_request(Json(1), options, nullptr).suggestions.size(), 1u);
}

// Matching is by the whole name and its case: "Read" gives no kind although "fs_read" maps to
// "read".
TEST(AcpPermissions, KiroToolNamesAreMappedExactly) {
  EXPECT_EQ(kiro_tool_kind("fs_read"), "read");
  EXPECT_EQ(kiro_tool_kind("glob"), "search");
  EXPECT_EQ(kiro_tool_kind("str_replace"), "edit");
  EXPECT_EQ(kiro_tool_kind("fs_delete"), "delete");
  EXPECT_EQ(kiro_tool_kind("web_search"), "fetch");
  EXPECT_EQ(kiro_tool_kind("run_command"), "execute");
  EXPECT_FALSE(kiro_tool_kind("Read"));
  EXPECT_FALSE(kiro_tool_kind("unknown"));
}

TEST(AcpPermissions, DecisionsPickTheOptionOfTheirKind) {
  // The lasting option is listed first on purpose: a reply that took the first allowing option
  // would turn a single allow into a permanent one.
  const std::vector<Json> options = {Json::parse(R"({"optionId":"always","name":"Always","kind":"allow_always"})"),
                                     Json::parse(R"({"optionId":"once","name":"Allow","kind":"allow_once"})")};
  EXPECT_EQ(acp_permission_reply(Decision::allow, options).dump(), R"({"outcome":{"optionId":"once","outcome":"selected"}})");
  EXPECT_EQ(acp_permission_reply(Decision::allow_session, options).dump(),
            R"({"outcome":{"optionId":"always","outcome":"selected"}})");
  // Without a rejecting option a denial becomes "cancelled", the same outcome as no decision at
  // all, so it can't end up selecting an option that allows.
  EXPECT_EQ(acp_permission_reply(Decision::deny, options).dump(), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(acp_permission_reply(std::nullopt, options).dump(), R"({"outcome":{"outcome":"cancelled"}})");
  // A denial accepts reject_always when that is the rejecting option on offer.
  const std::vector<Json> reject = {Json::parse(R"({"optionId":"never","kind":"reject_always"})")};
  EXPECT_EQ(acp_permission_reply(Decision::deny, reject).dump(), R"({"outcome":{"optionId":"never","outcome":"selected"}})");
  // An option whose id is not a string cannot be named in the reply, so even an allow comes out as
  // cancelled.
  const std::vector<Json> no_id = {Json::parse(R"({"optionId":3,"kind":"allow_once"})")};
  EXPECT_EQ(acp_permission_reply(Decision::allow, no_id).dump(), R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(AcpPermissions, ReadsCutLinesAsAsked) {
  qb::testing::TempDir dir;
  const std::string path = (dir / "three.txt").string();
  // Lines are cut at "\n" alone, so the first line keeps its "\r" and reads "a\r".
  qb::testing::write_file(path, "a\r\nb\nc");
  struct Case {
    std::string params, content;
  };
  // Lines count from 1, and 0 also means the start. A line of -2 or 1.5 and a limit of "1" are
  // treated as if absent, not refused: -2 with "1" gives the whole file. A cut drops the newline
  // after its last line, and a start past the end gives empty content.
  const std::vector<Case> cases = {
      {R"({"line":2,"limit":1})", "b"},
      {R"({"line":3})", "c"},
      {R"({})", "a\r\nb\nc"},
      {R"({"line":10})", ""},
      {R"({"limit":0})", ""},
      {R"({"line":0,"limit":1})", "a\r"},
      {R"({"line":-2,"limit":"1"})", "a\r\nb\nc"},
      {R"({"line":1.5,"limit":2})", "a\r\nb"},
  };
  for (const Case& c : cases) {
    Json params = Json::parse(c.params);
    params["path"] = path;
    EXPECT_EQ(read_text_file_reply(params, path), (Json{{"content", c.content}})) << c.params;
  }
  // The file opened and named in the error is the second argument; the "path" in the params just
  // has to be there, as the next check shows.
  EXPECT_EQ(qb::testing::error_chain_of([&] { read_text_file_reply(Json{{"path", "x"}}, (dir / "missing").string()); }),
            "reading " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(qb::testing::error_of([&] { read_text_file_reply(Json::object(), path); }), "no path");
}

// Lines that cross the reader's blocks, and the text around the lines asked for that is never
// looked at (bytes that are no UTF-8 there do not matter).
TEST(AcpPermissions, ReadsOnlyTheLinesAskedForAcrossBlocks) {
  qb::testing::TempDir dir;
  const std::string path = (dir / "long.txt").string();
  const std::string long_line(70000, 'x');
  qb::testing::write_file(path, long_line + "\ny\n\n" + std::string(65536, 'z') + "\n\xff\xfe");
  struct Case {
    std::string params, content;
  };
  const std::vector<Case> cases = {
      {R"({"limit":1})", long_line},
      {R"({"line":2,"limit":1})", "y"},
      {R"({"line":1,"limit":2})", long_line + "\ny"},
      {R"({"line":2,"limit":2})", "y\n"},
      {R"({"line":4,"limit":1})", std::string(65536, 'z')},
      {R"({"line":6})", ""},
  };
  for (const Case& c : cases) {
    Json params = Json::parse(c.params);
    params["path"] = path;
    EXPECT_EQ(read_text_file_reply(params, path), (Json{{"content", c.content}})) << c.params;
  }
  EXPECT_EQ(qb::testing::error_chain_of([&] { read_text_file_reply(Json{{"path", "x"}, {"line", 5}}, path); }),
            "reading " + path + ": stream did not contain valid UTF-8");
  EXPECT_EQ(qb::testing::error_chain_of([&] { read_text_file_reply(Json{{"path", "x"}}, path); }),
            "reading " + path + ": stream did not contain valid UTF-8");
}

// Only a regular file is read (a FIFO nobody writes to is refused at once, not waited on), and
// never more than the cap: a whole file above it, or lines above it, give the agent an error that
// says how to read it instead; the start of a file far larger than memory is read as asked.
TEST(AcpPermissions, ReadsAreBoundedToRegularFilesAndTheCap) {
  qb::testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const fs::path socket_path = dir / "socket";
  // A real socket file is needed here. Opening one fails with the system's own error 6, so this
  // case never gets as far as the check for a regular file.
  qb::testing::ListeningSocket listener(socket_path);
  const fs::path huge = dir / "huge.log";
  {
    qb::testing::write_file(huge, "first\nsecond\n");
    // Growing the file to 64 GiB this way writes no data, so the test stays quick where the file
    // system supports holes.
    fs::resize_file(huge, uint64_t{64} << 30);  // the rest a hole of zeros
  }
  const fs::path big = dir / "big.txt";
  qb::testing::write_file(big, "short\n" + std::string(kMaxAgentFileRead + 1, 'b') + "\nend");
  const std::string whole_cap =
      ": the file is larger than 16 MiB, the most one read gives: read it in parts with line and limit";
  const std::string lines_cap = ": the lines asked for hold more than 16 MiB, the most one read gives: ask for fewer with limit";
  struct Case {
    fs::path path;
    std::string params, error;
  };
  const std::vector<Case> cases = {
      {dir / "fifo", "{}", ": not a regular file"},
      {dir / "fifo", R"({"line":1,"limit":1})", ": not a regular file"},
      {dir.path(), "{}", ": not a regular file"},
      {socket_path, "{}", ": No such device or address (os error 6)"},
      {"/dev/zero", R"({"limit":1})", ": not a regular file"},
      {huge, "{}", whole_cap},
      {big, "{}", whole_cap},
      {big, R"({"line":2,"limit":1})", lines_cap},
      {big, R"({"line":2})", lines_cap},
  };
  for (const Case& c : cases) {
    Json params = Json::parse(c.params);
    params["path"] = "x";
    EXPECT_EQ(qb::testing::error_chain_of([&] { read_text_file_reply(params, c.path.string()); }),
              "reading " + c.path.string() + c.error)
        << c.path << " " << c.params;
  }
  EXPECT_EQ(read_text_file_reply(Json{{"path", "x"}, {"line", 2}, {"limit", 1}}, huge.string()),
            (Json{{"content", "second"}}));
  EXPECT_EQ(read_text_file_reply(Json{{"path", "x"}, {"limit", 1}}, big.string()), (Json{{"content", "short"}}));
  EXPECT_EQ(read_text_file_reply(Json{{"path", "x"}, {"line", 3}}, big.string()), (Json{{"content", "end"}}));
}

TEST(AcpPermissions, WritesMakeTheirFoldersAndNeedPathAndContent) {
  qb::testing::TempDir dir;
  const std::string path = (dir / "new" / "deeper" / "b.txt").string();
  // Neither "new" nor "deeper" exists yet. The text goes to the second argument, while the
  // relative "path" in the params merely satisfies the check for its presence.
  write_text_file(Json{{"path", "b.txt"}, {"content", "new\n"}}, path);
  EXPECT_EQ(qb::testing::read_file(path), "new\n");
  EXPECT_EQ(qb::testing::error_chain_of([&] { write_text_file(Json{{"content", "x"}}, path); }), "no path");
  EXPECT_EQ(qb::testing::error_chain_of([&] { write_text_file(Json{{"path", "b.txt"}}, path); }), "no content");
}

}  // namespace
}  // namespace qb::session::agents::acp
