// `qb memory hook EVENT` as coding agents run it: the built program with a memory home of its own,
// payloads on standard input, one answer line or nothing, never a byte on standard error, and the
// detached children seen through QB_EXE pointing at a recorder script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

Json entry_line(const Json& content, const char* type) { return {{"type", type}, {"message", {{"content", content}}}}; }

class HookEntryTest : public ::testing::Test {
 protected:
  qb::testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path mem = tmp / "mem";
  fs::path project = tmp / "proj";
  fs::path recorder = tmp / "rec" / "qb-recorder";
  fs::path claude = tmp / "claude";

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(project);
    fs::create_directories(recorder.parent_path());
    // Writes its arguments, its session and process ids, and where its descriptors lead.
    write_file(recorder,
               "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args-$$.txt\"\n"
               "awk '{print $1, $6}' /proc/$$/stat > \"$d/ids-$$.txt\"\nls -l /proc/$$/fd > \"$d/fds-$$.txt\"\n"
               "touch \"$d/done-$$\"\nsleep \"${RECORDER_SLEEP:-0}\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
  }

  qb::testing::ProcessOptions options(const std::string& stdin_text) {
    qb::testing::ProcessOptions o;
    o.stdin_text = stdin_text;
    o.cwd = project;
    o.env["QB_MEMORY_HOME"] = mem.string();
    o.env["HOME"] = (tmp / "home").string();
    o.env["CLAUDE_CONFIG_DIR"] = claude.string();
    o.env["QB_EXE"] = recorder.string();
    o.env["QB_CLAUDE_BIN"] = (tmp / "no-claude").string();
    for (const char* name : {"LLM_API_KEY", "QB_MEMORY_HOOKS_OFF", "USER_PROMPT", "QB_PERMISSION_MODE", "QB_AGENT_RECALL"})
      o.env[name] = std::nullopt;
    return o;
  }
  qb::testing::ProcessResult hook(const std::vector<std::string>& args, const std::string& stdin_text,
                                  std::map<std::string, std::optional<std::string>> env = {}) {
    auto o = options(stdin_text);
    for (auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv = {"memory", "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = qb::testing::run_qb(argv, data, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }
  // A turn with a web lookup and its answer, and a failed build followed by one that passed.
  static std::string turn_transcript() {
    std::string t;
    t += entry_line("What is the latest release of libfoo? Always run make test before committing.", "user").dump() + "\n";
    auto use = [&t](const std::string& id, const std::string& name, const Json& input) {
      t += entry_line(Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}), "assistant").dump() + "\n";
    };
    auto result = [&t](const std::string& id, bool ok, const std::string& out) {
      Json res = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", out}};
      if (!ok) res["is_error"] = true;
      t += entry_line(Json::array({res}), "user").dump() + "\n";
    };
    use("w1", "WebSearch", {{"query", "libfoo latest release"}});
    result("w1", true, "results");
    use("b1", "Bash", {{"command", "cargo build --release"}});
    result("b1", false, "error[E0425]: cannot find value");
    use("b2", "Bash", {{"command", "cargo build"}});
    result("b2", true, "ok");
    t += entry_line(Json::array({{{"type", "text"},
                                  {"text", "The latest libfoo release is 4.2.0, published on 2025-02-20 with a new "
                                           "streaming API and faster parsing; see https://libfoo.test/releases."}}}),
                    "assistant")
             .dump() +
         "\n";
    return t;
  }
  std::string log() { return fs::exists(mem / "memory.log") ? read_file(mem / "memory.log") : ""; }
  // The argument lists the recorder saw, waiting until `count` children have written them.
  std::vector<std::vector<std::string>> children(size_t count) {
    std::vector<std::vector<std::string>> out;
    // The caller compares the lists seen.
    (void)qb::testing::poll_until(
        [&] {
          out.clear();
          for (auto& e : fs::directory_iterator(recorder.parent_path()))
            if (e.path().filename().string().starts_with("done-")) {
              std::string pid = e.path().filename().string().substr(5);
              std::vector<std::string> args;
              std::string text = read_file(recorder.parent_path() / ("args-" + pid + ".txt"));
              for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                args.push_back(text.substr(start, end - start));
              out.push_back(args);
            }
          return out.size() >= count;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The sqlite3 program's answer to `query` on the ledger, last line feed removed.
  std::string sql(const std::string& query) {
    auto r = qb::testing::run_process({"sqlite3", (mem / "ledger.db").string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
  }
  std::string meta(const std::string& key) {
    std::string v = sql("SELECT coalesce((SELECT v FROM meta WHERE k = '" + key + "'), '<none>')");
    return v;
  }
};

TEST_F(HookEntryTest, OffSwitchAnswersOnlyAntigravity) {
  for (auto event : {"session-start", "prompt", "research", "permission"}) {
    EXPECT_EQ(hook({event}, "{\"session_id\":\"s\"}", {{"QB_MEMORY_HOOKS_OFF", ""}}).out, "") << event;
    EXPECT_EQ(hook({event, "--antigravity"}, "{}", {{"QB_MEMORY_HOOKS_OFF", ""}}).out, "{}\n") << event;
  }
  // Antigravity's payload without the flag gets nothing: the switch is tested before reading it.
  EXPECT_EQ(hook({"prompt"}, "{\"conversationId\":\"c\"}", {{"QB_MEMORY_HOOKS_OFF", "1"}}).out, "");
  EXPECT_FALSE(fs::exists(mem / "ledger.db"));
  EXPECT_TRUE(children(0).empty());
}

TEST_F(HookEntryTest, SessionStartAnswersAndStartsTheWorkerOnlyForAFreshSession) {
  auto r = hook({"session-start"}, R"({"session_id":"s1","cwd":")" + project.string() + R"(","source":"resume"})");
  Json answer = Json::parse(r.out);
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_TRUE(r.out.starts_with("{\"hookSpecificOutput\":{\"additionalContext\":")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}}\n"));
  EXPECT_TRUE(children(0).empty());
  EXPECT_NE(log().find(" recall session s1 project proj: Local\n"), std::string::npos) << log();
  EXPECT_NE(meta("started_at:s1"), "<none>");

  // Empty input: still runs, with an empty session id and no source, so the worker starts.
  r = hook({"session-start", "--plain"}, "");
  EXPECT_NE(log().find(" recall session  project proj: Local\n"), std::string::npos) << log();
  auto spawned = children(1);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"memory", "worker", "--phase=start"}));
  EXPECT_FALSE(r.out.starts_with("{"));  // plain text

  // Recall switched off: no answer, no started_at, the worker still starts.
  r = hook({"session-start"}, R"({"session_id":"s2"})", {{"QB_AGENT_RECALL", "off"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(meta("started_at:s2"), "<none>");
  EXPECT_EQ(children(2).size(), 2u);
}

TEST_F(HookEntryTest, ChildrenAreDetachedAndDoNotHoldTheAgentsPipes) {
  // Another worker holds worker.lock; the hook does not wait for it, nor for its own child.
  fs::create_directories(mem);
  int lock_fd = ::open((mem / "worker.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  const std::string harness =
      "const {spawn} = require('child_process'); const t = Date.now();"
      "const c = spawn(process.argv[1], process.argv.slice(2), {stdio: ['pipe', 'pipe', 'pipe']});"
      "let out = '', err = ''; c.stdout.on('data', d => out += d); c.stderr.on('data', d => err += d);"
      "c.on('close', code => console.log(JSON.stringify({code, ms: Date.now() - t, out, err})));"
      "c.stdin.end(JSON.stringify({session_id: '-s', cwd: process.cwd()}));";
  auto o = options("");
  o.env["RECORDER_SLEEP"] = "20";
  o.env["QUILLBARROW_HOME"] = data.string();
  auto r = qb::testing::run_process({"node", "-e", harness, qb::testing::qb_path().string(), "memory", "hook",
                                     "session-end"},
                                    o);
  ::close(lock_fd);
  ASSERT_EQ(r.status, 0) << r.err;
  Json result = Json::parse(r.out);
  EXPECT_EQ(result["code"], 0);
  EXPECT_EQ(result["out"], "");
  EXPECT_EQ(result["err"], "");
  EXPECT_LT(result["ms"].get<int>(), 10000);

  auto spawned = children(1);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"memory", "worker", "--phase=end"}));
  for (auto& e : fs::directory_iterator(recorder.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ids-")) {
      std::string ids = read_file(e.path());
      std::string pid = ids.substr(0, ids.find(' '));
      EXPECT_EQ(ids, pid + " " + pid + "\n");  // leads a session of its own
    }
    if (name.starts_with("fds-")) {
      std::string fds = read_file(e.path());
      EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
      EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
      EXPECT_TRUE(std::regex_search(fds, std::regex(" 0 -> /dev/null"))) << fds;
      EXPECT_TRUE(std::regex_search(fds, std::regex(" 2 -> .*memory\\.log"))) << fds;
    }
  }
  // The session id that starts with "-" was queued as a value.
  EXPECT_EQ(sql("SELECT id, state FROM sessions"), "-s|pending");
}

TEST_F(HookEntryTest, BadInputIsBoundedAndStaysInTheMemoryHome) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string huge = "{\"session_id\":\"s\",\"prompt\":\"" + std::string(100 << 20, 'a') + "\"}";
  for (const std::string& text : {std::string("\xff\xfe{\"session_id\":\"s\"}"), deep, huge}) {
    EXPECT_EQ(hook({"prompt"}, text).out, "");
    EXPECT_EQ(hook({"research"}, text).out, "");
    EXPECT_EQ(hook({"permission"}, text).out, "");
    EXPECT_EQ(hook({"tool-failure", "--antigravity"}, text).out, "{}\n");
    EXPECT_EQ(hook({"research", "--antigravity"}, text).out, "{\"decision\":\"allow\"}\n");
  }
  // Standard input that never ends is read no further than the limit.
  auto o = options("");
  o.env["QUILLBARROW_HOME"] = data.string();
  o.timeout_seconds = 30;
  for (const char* event : {"prompt", "permission"}) {
    auto endless = qb::testing::run_process(
        {"sh", "-c", "exec \"$0\" memory hook \"$1\" < /dev/zero", qb::testing::qb_path().string(), event}, o);
    EXPECT_EQ(endless.status, 0) << event;
    EXPECT_EQ(endless.out, "") << event;
    EXPECT_EQ(endless.err, "") << event;
  }
  auto r = hook({"prompt"}, R"({"session_id":"../x","prompt":"fix the build please"})");
  EXPECT_TRUE(fs::exists(mem / "cache" / "prompt" / "x.txt"));
  EXPECT_FALSE(fs::exists(mem / "cache" / "x.txt"));
  // Besides the homes, only the user's cache folder, where the converted embedding model is kept.
  fs::path user_cache = tmp / "home" / ".cache" / "quillbarrow";
  for (auto& e : fs::recursive_directory_iterator(tmp.path())) {
    std::string path = e.path().string();
    if (path == (tmp / "home").string() || path == (tmp / "home" / ".cache").string()) continue;
    EXPECT_TRUE(path.starts_with(mem.string()) || path.starts_with(data.string()) ||
                path.starts_with(project.string()) || path.starts_with(recorder.parent_path().string()) ||
                path.starts_with(user_cache.string()))
        << e.path();
  }
}

// The stop hook reads a transcript only when it is a regular file: a device that never ends, a
// FIFO nobody writes to, a folder or a socket in its place is no transcript, and the hook (Claude
// Code's and Antigravity's, whose other hooks read the same path) ends at once, answering what it
// always answers, with no ledger opened and nothing logged.
TEST_F(HookEntryTest, StopReadsOnlyARegularTranscript) {
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const fs::path socket_path = tmp / "socket";
  qb::testing::ListeningSocket listener(socket_path);
  fs::create_directories(tmp / "folder");
  for (const fs::path& path : {fs::path("/dev/zero"), tmp / "fifo", tmp / "folder", socket_path}) {
    SCOPED_TRACE(path.string());
    Json claude = {{"session_id", "s"}, {"cwd", project.string()}, {"transcript_path", path.string()}};
    Json agy = {{"conversationId", "c"}, {"transcriptPath", path.string()}};
    EXPECT_EQ(hook({"stop"}, claude.dump()).out, "");
    EXPECT_EQ(hook({"stop", "--antigravity"}, agy.dump()).out, "{}\n");
    EXPECT_EQ(hook({"prompt", "--antigravity"}, agy.dump()).out, "{}\n");
  }
  EXPECT_FALSE(fs::exists(mem / "ledger.db"));
  EXPECT_EQ(log(), "");
}

// A transcript larger than the hook reads: only its end is read, so the hook's memory stays
// bounded whatever the file's size. What counts lines from the start (research turn numbers, the
// procedure and summary marks) is left to the summariser, which is started to read it whole.
TEST_F(HookEntryTest, StopReadsOnlyTheEndOfAHugeTranscript) {
  const fs::path transcript = tmp / "huge.jsonl";
  const std::string end = turn_transcript();
  const uint64_t size = uint64_t{4} << 30;
  {
    std::string head = turn_transcript();
    int fd = ::open(transcript.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - end.size())), 0);  // a hole of zeros
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(size - end.size())),
              static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  write_file(tmp / "claude-bin", "");
  const Json payload = {{"session_id", "s"}, {"cwd", project.string()}, {"transcript_path", transcript.string()}};
  auto o = options(payload.dump());
  o.env["QB_CLAUDE_BIN"] = (tmp / "claude-bin").string();
  const long peak_kb = qb::testing::grandchild_peak_kb([&] {
    auto r = qb::testing::run_qb({"memory", "hook", "stop"}, data, o);
    return r.status == 0 && r.out.empty() && r.err.empty();
  });
  EXPECT_GT(peak_kb, 0) << "the hook failed";
  EXPECT_LT(peak_kb, 512 * 1024) << "KiB";
  EXPECT_TRUE(std::regex_search(log(), std::regex("^\\S+ stop s: transcript over 64 MiB, only its end read: research and "
                                                  "procedures are left to the summariser and the worker\n$")))
      << log();
  EXPECT_EQ(sql("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM episodes"), "0");
  auto spawned = children(1);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"memory", "summarise-turn", "--session=s",
                                                   "--transcript=" + transcript.string(), "--cwd=" + project.string()}));
}

// A memory home that the program makes where a setting points is as private as the data
// folder: every folder in it 0700 and every file 0600 (the ledger's log and shared memory
// included), under the usual umask, whichever command or child made them.
TEST_F(HookEntryTest, AMemoryHomeItMakesIsPrivate) {
  const mode_t old_mask = ::umask(022);
  const fs::path home = tmp / "new" / "memory";
  const std::map<std::string, std::optional<std::string>> env = {{"QB_MEMORY_HOME", home.string()},
                                                                 {"QB_EXE", qb::testing::qb_path().string()}};
  const std::string sid = R"("session_id":"s","cwd":")" + project.string() + "\"";
  hook({"session-start"}, "{" + sid + R"(,"source":"startup"})", env);
  hook({"prompt"}, "{" + sid + R"(,"prompt":"fix the build of the parser module please"})", env);
  hook({"research"},
       "{" + sid + R"(,"tool_name":"Bash","permission_mode":"bypassPermissions","tool_use_id":"t1",)" +
           R"("tool_input":{"command":"make test"}})",
       env);
  std::string transcript = turn_transcript();
  transcript += entry_line(Json::array({{{"type", "tool_use"}, {"id", "b3"}, {"name", "Bash"},
                                         {"input", {{"command", "make test"}}}}}),
                           "assistant")
                    .dump() +
                "\n";
  write_file(tmp / "t.jsonl", transcript);
  hook({"stop"}, "{" + sid + R"(,"transcript_path":")" + (tmp / "t.jsonl").string() + "\"}", env);
  auto o = options("");
  for (const auto& [k, v] : env) o.env[k] = v;
  o.env["QB_CLAUDE_BIN"] = (qb::testing::bin_dir() / "tests" / "fake_claude").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agent", "off", "memory_graph"}, {"memory", "claude-config"},
        {"memory", "summarise-turn", "--session", "s", "--transcript", (tmp / "t.jsonl").string(), "--cwd",
         project.string()}}) {
    auto r = qb::testing::run_qb(args, data, o);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
  }
  // The worker that the session start left running has written its line.
  EXPECT_TRUE(qb::testing::poll_until(
      [&] { return fs::exists(home / "memory.log") && read_file(home / "memory.log").find(" worker Start: ") != std::string::npos; },
      std::chrono::seconds(10)));
  // An open connection that has written keeps the ledger's -wal and -shm files there.
  sqlite::Db db(home / "ledger.db", SQLITE_OPEN_READWRITE);
  db.exec("CREATE TABLE probe (x); DROP TABLE probe");
  ::umask(old_mask);
  std::set<std::string> names;
  std::string listing;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(home)) {
    const std::string name = e.path().lexically_relative(home).string();
    names.insert(name);
    listing += name + "\n";
    EXPECT_EQ(qb::testing::mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << name;
  }
  EXPECT_EQ(qb::testing::mode_of(home), 0700u);
  for (const char* expected : {"ledger.db", "ledger.db-wal", "ledger.db-shm", "memory.log", "worker.lock",
                               "summary.lock", "usage.jsonl", ".env", ".env.lock", "docker-compose.yml",
                               "cache/prompt/s.txt", "cache/shown/s.json", "cache/topic/s.json", "cache/bash-out"})
    EXPECT_TRUE(names.contains(expected)) << expected << " was not made:\n" << listing;
}

TEST_F(HookEntryTest, RepeatedKeysAndTypesFollowTheEventsReadingRules) {
  // A key twice makes no payload for any event: the handlers get the empty input, and the
  // permission hook, which allows the same call sent once, answers nothing (the agent asks).
  hook({"session-start"}, R"({"session_id":"a","session_id":"b"})");
  EXPECT_NE(log().find(" recall session  project"), std::string::npos) << log();
  hook({"subagent-start"}, R"({"session_id":"a","session_id":"b"})");
  EXPECT_NE(log().find(" recall subagent  (agent) project proj: 0 learning(s)\n"), std::string::npos) << log();
  write_file(data / "sessions.json", R"({"settings": {"permissions": "careful"}, "sessions": []})");
  const std::string call = R"("tool_name":"Bash","tool_input":{"command":"ls"},"cwd":")" + project.string() + "\"";
  EXPECT_EQ(hook({"permission"}, "{" + call + "}").out,
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})" "\n");
  EXPECT_EQ(hook({"permission"}, "{" + call + R"(,"tool_name":"Read"})").out, "");
  // Nesting as deep as the strict reader reads (127 levels) is a payload; one level more is not.
  auto nested = [](const std::string& session, size_t levels) {
    return R"({"session_id":")" + session + R"(","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  hook({"session-start"}, nested("deep", 127));
  EXPECT_NE(log().find(" recall session deep project"), std::string::npos) << log();
  hook({"session-start"}, nested("deeper", 128));
  EXPECT_EQ(log().find(" recall session deeper project"), std::string::npos) << log();
  hook({"subagent-start"}, R"({"session_id":"c","agent_type":"Explore"})");
  EXPECT_NE(log().find(" recall subagent c (Explore) project proj"), std::string::npos) << log();
  // USER_PROMPT fills a missing prompt unchanged.
  hook({"prompt"}, R"({"session_id":"u"})", {{"USER_PROMPT", "fix the tests "}});
  EXPECT_EQ(read_file(mem / "cache" / "prompt" / "u.txt"), "fix the tests ");
}

TEST_F(HookEntryTest, PromptTellsTheAgentWhenTheLedgerCannotBeRead) {
  fs::create_directories(mem / "ledger.db");  // a folder where the file goes
  auto r = hook({"prompt"}, R"({"session_id":"s","prompt":"fix the build"})");
  Json answer = Json::parse(r.out);
  const std::string text = answer["hookSpecificOutput"]["additionalContext"];
  EXPECT_TRUE(text.starts_with("Quillbarrow's learning memory could not be read (open ledger ")) << text;
  EXPECT_TRUE(text.ends_with("); no learnings were recalled for this task.")) << text;
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_FALSE(fs::exists(mem / "cache" / "prompt"));
  EXPECT_NE(log().find(" recall: open ledger "), std::string::npos) << log();
  // The other hooks log the failure and answer nothing.
  EXPECT_EQ(hook({"tool-failure", "--plain"}, R"({"session_id":"s","error":"boom"})").out, "");
  EXPECT_NE(log().find(" hook error (PostToolUseFailure): open ledger "), std::string::npos) << log();
  EXPECT_EQ(hook({"session-start"}, R"({"session_id":"s","source":"clear"})").out, "");
  EXPECT_NE(log().find(" hook error: open ledger "), std::string::npos) << log();
}

TEST_F(HookEntryTest, ResearchRewritesPlainChecksInBothDialects) {
  Json call = {{"session_id", "s"},
               {"tool_name", "Bash"},
               {"permission_mode", "bypassPermissions"},
               {"tool_use_id", "t1"},
               {"tool_input", {{"command", "make test"}}}};
  auto r = hook({"research"}, call.dump());
  Json answer = Json::parse(r.out);
  const std::string command = answer["hookSpecificOutput"]["updatedInput"]["command"];
  EXPECT_NE(command.find("make test 2>&1 | tee " + (mem / "cache/bash-out/qb-out-t1.log").string()), std::string::npos);
  EXPECT_TRUE(r.out.starts_with("{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"updatedInput\":"));

  Json agy = {{"conversationId", "c"},
              {"toolCall", {{"name", "run_command"}, {"args", {{"CommandLine", "make test"}}}, {"id", "t2"}}}};
  r = hook({"research"}, agy.dump(), {{"QB_PERMISSION_MODE", "bypassPermissions"}});
  answer = Json::parse(r.out);
  EXPECT_EQ(answer["decision"], "allow");
  EXPECT_NE(answer["overwrite"]["CommandLine"].get<std::string>().find("qb-out-t2.log"), std::string::npos);
  agy["toolCall"]["name"] = "view_file";
  EXPECT_EQ(hook({"research", "--antigravity"}, agy.dump()).out, "{\"decision\":\"allow\"}\n");
  EXPECT_EQ(hook({"research"}, R"({"tool_name":"Bash","tool_input":{"command":"ls"}})").out, "");
}

// One Claude Code session in order, over a transcript in the Claude projects folder.
TEST_F(HookEntryTest, OneSessionInOrder) {
  const std::string sid = "sess-1";
  const fs::path transcript = claude / "projects" / "-proj" / (sid + ".jsonl");
  const std::string cwd = project.string();
  auto payload = [&](Json extra) {
    extra["session_id"] = sid;
    extra["cwd"] = cwd;
    return extra.dump();
  };
  hook({"session-start"}, payload({{"source", "startup"}}));
  const std::string started = meta("started_at:" + sid);
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << started;

  hook({"prompt"}, payload({{"prompt", "What is the latest release of libfoo? Always run make test before committing."}}));
  EXPECT_EQ(meta("prompt_at:" + sid), started);
  EXPECT_NE(meta("prompted:" + sid), "<none>");
  EXPECT_EQ(read_file(mem / "cache/prompt/sess-1.txt"),
            "What is the latest release of libfoo? Always run make test before committing.");
  EXPECT_TRUE(fs::exists(mem / "cache/shown/sess-1.json"));
  EXPECT_NE(log().find(" recall task sess-1 project proj: Local, "), std::string::npos) << log();

  EXPECT_EQ(hook({"research"}, payload({{"tool_name", "WebSearch"}, {"tool_input", {{"query", "libfoo latest release"}}}})).out, "");
  hook({"tool-failure"}, payload({{"tool_name", "Bash"}, {"error", "Exit code 2\nmake: *** No rule to make target"}}));

  const std::string t = turn_transcript();
  write_file(transcript, t);

  hook({"stop"}, payload({{"transcript_path", transcript.string()}}));
  const std::string after_stop = log();
  EXPECT_NE(after_stop.find(" research sess-1: 1 kept at turn end\n"), std::string::npos) << after_stop;
  EXPECT_NE(after_stop.find(" procedures sess-1: 1 kept (no LLM)\n"), std::string::npos) << after_stop;
  EXPECT_EQ(after_stop.find("hook error"), std::string::npos) << after_stop;

  // Session end without a transcript path finds it in the projects folder and queues it.
  hook({"session-end"}, payload({}));
  EXPECT_EQ(sql("SELECT transcript, cwd, state FROM sessions"), transcript.string() + "|" + cwd + "|pending");
  auto spawned = children(2);
  EXPECT_EQ(spawned, (std::vector<std::vector<std::string>>{{"memory", "worker", "--phase=end"},
                                                             {"memory", "worker", "--phase=start"}}));
}

// A research store that fails does not stop the turn's other work.
TEST_F(HookEntryTest, StopGoesOnWhenKeepingResearchFails) {
  hook({"session-start"}, R"({"session_id":"s","source":"clear"})");
  sql("CREATE TRIGGER no_research BEFORE INSERT ON events WHEN NEW.json LIKE '%\"question\"%' "
      "BEGIN SELECT RAISE(ABORT, 'research store is broken'); END");
  write_file(tmp / "t.jsonl", turn_transcript());
  hook({"stop"}, Json({{"session_id", "s"}, {"cwd", project.string()}, {"transcript_path", (tmp / "t.jsonl").string()}}).dump());
  EXPECT_NE(log().find(" research: research store is broken"), std::string::npos) << log();
  EXPECT_NE(log().find(" procedures s: 1 kept (no LLM)\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("hook error"), std::string::npos) << log();
}

// One Antigravity conversation over its step log: the prompt work once per turn, the step log as
// the transcript of the stop hook, and every reply one line.
TEST_F(HookEntryTest, OneAntigravityConversation) {
  const fs::path steps = tmp / "steps.jsonl";
  auto step = [](const Json& j) { return j.dump() + "\n"; };
  std::string log_text = step({{"step_index", 1}, {"type", "USER_INPUT"}, {"created_at", "2025-05-01T10:00:00Z"},
                               {"content", "<USER_REQUEST>What is new in libfoo?</USER_REQUEST>"}});
  write_file(steps, log_text);
  Json base = {{"conversationId", "conv/1"}, {"transcriptPath", steps.string()},
               {"workspacePaths", {"file://" + project.string()}}};

  auto r = hook({"session-start", "--antigravity"}, base.dump());
  Json reply = Json::parse(r.out);
  EXPECT_TRUE(reply.contains("injectSteps")) << r.out;
  EXPECT_NE(log().find(" recall session conv/1 project proj: Local\n"), std::string::npos) << log();

  hook({"prompt"}, base.dump());  // recognised by its keys
  EXPECT_EQ(read_file(mem / "cache/prompt/conv-1.txt"), "What is new in libfoo?");
  EXPECT_EQ(read_file(mem / "cache/agy-turn/conv-1.txt"), "step:1");
  fs::remove(mem / "cache/prompt/conv-1.txt");
  EXPECT_EQ(hook({"prompt", "--antigravity"}, base.dump()).out, "{}\n");  // same turn: prompt work not run
  EXPECT_FALSE(fs::exists(mem / "cache/prompt/conv-1.txt"));

  Json failure = base;
  failure["error"] = "  ";
  EXPECT_EQ(hook({"tool-failure", "--antigravity"}, failure.dump()).out, "{}\n");
  EXPECT_FALSE(fs::exists(mem / "cache/agy-hint"));

  log_text += step({{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"created_at", "2025-05-01T10:00:03Z"},
                    {"tool_calls", {{{"name", "search_web"}, {"args", {{"query", "libfoo news"}}}}}}});
  log_text += step({{"step_index", 3}, {"type", "GENERIC"}, {"content", "results"}});
  log_text += step({{"step_index", 4}, {"type", "PLANNER_RESPONSE"},
                    {"content", "libfoo 5.0 came out in April with a new plugin API and faster startup; see "
                                "https://libfoo.test/5."}});
  write_file(steps, log_text);
  EXPECT_EQ(hook({"stop", "--antigravity"}, base.dump()).out, "{}\n");
  EXPECT_NE(log().find(" research conv/1: 1 kept at turn end\n"), std::string::npos) << log();
  EXPECT_EQ(hook({"subagent-start", "--antigravity"}, base.dump()).out, "{}\n");
  EXPECT_EQ(hook({"session-end", "--antigravity"}, base.dump()).out, "{}\n");
  EXPECT_EQ(log().find("hook error"), std::string::npos) << log();
}

TEST_F(HookEntryTest, AntigravityHintSurvivesAFailingPromptHandler) {
  hook({"session-start"}, R"({"session_id":"s","source":"clear"})");
  sql("CREATE TRIGGER no_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'meta is broken'); END");
  write_file(mem / "cache/agy-hint/c.txt", "  Earlier failure: run npm ci first.\n");
  auto r = hook({"prompt", "--antigravity"}, R"({"conversationId":"c","lastUserInput":"fix the build"})");
  EXPECT_EQ(r.out, "{\"injectSteps\":[{\"systemMessage\":{\"systemMessage\":\"Earlier failure: run npm ci first.\"}}]}\n");
  EXPECT_NE(log().find(" hook error (agy PreInvocation): meta is broken"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(mem / "cache/agy-hint/c.txt"));
}

TEST_F(HookEntryTest, SummariseTurnLogsItsFailureAndSucceeds) {
  write_file(tmp / "t.jsonl", "{}\n");
  auto o = options("");
  o.env["LLM_API_KEY"] = "k";
  o.env["LLM_PROVIDER"] = "openai";
  o.env["LLM_BASE_URL"] = "http://127.0.0.1:9";
  fs::create_directories(mem);
  fs::create_directory(mem / "summary.lock");  // a folder: the lock cannot be opened
  auto r = qb::testing::run_qb({"memory", "summarise-turn", "--session=-s", "--transcript", (tmp / "t.jsonl").string(),
                                "--cwd", project.string()},
                               data, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(log(), std::regex(" summary -s failed: .*summary\\.lock.*\n"))) << log();

  // The worker from a terminal: the library line only with team settings complete.
  r = qb::testing::run_qb({"memory", "worker", "--phase", "end"}, data, options(""));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log().find("library:"), std::string::npos);
  o = options("");
  o.env["QB_TEAM_ID"] = "t";
  o.env["QB_MEMORY_WORKER_URL"] = "http://127.0.0.1:9";
  o.env["QB_MEMORY_TOKEN"] = "tok";
  r = qb::testing::run_qb({"memory", "worker", "--phase", "start"}, data, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(log().find(" library: offline, queued ("), std::string::npos) << log();
}

}  // namespace
}  // namespace qb::cli
