// `qb memory` status, record, search, recall, research and episodes as a user runs them: the
// built program with its own data folder, memory home and Claude Code folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "memory/episode.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/keep_research.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProcessResult;
using qb::testing::write_file;

// Printed also when QB_AGENT_MEMORY_GRAPH is not set at all, as in this fixture: the graph is off
// by default, and the text names the setting all the same.
constexpr const char* kMcGraphOffline =
    "Graph offline; queued for the next sync (the memory graph is turned off (QB_AGENT_MEMORY_GRAPH=off)).\n";
constexpr const char* kMcUnlessPersonal = "unless it is from a personal task (home folder or agent task)";

// Gives each test a data folder, working folder and home of its own, so every ledger starts empty
// and the counts in the expected texts can be exact.
struct MemoryCommands : ::testing::Test {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  qb::testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path work = tmp / "work";
  fs::path claude = tmp / "claude";
  std::map<std::string, std::optional<std::string>> env;

  void SetUp() override {
    fs::create_directories(work);
    // An entry of std::nullopt stands for a variable that is not set. Naming these keeps settings
    // of the machine that runs the tests from changing the expected output.
    env = {{"HOME", (tmp / "home").string()},
           {"CLAUDE_CONFIG_DIR", claude.string()},
           {"QB_USER_ID", "ann"},
           {"LLM_PROVIDER", "anthropic"},
           {"LLM_MODEL", "small-model"},
           {"LLM_API_KEY", std::nullopt},
           {"QB_TEAM_ID", std::nullopt},
           {"QB_MEMORY_WORKER_URL", std::nullopt},
           {"QB_MEMORY_TOKEN", std::nullopt},
           {"QB_MEMORY_HOME", std::nullopt},
           {"WM_MEMORY_HOME", std::nullopt},
           {"QB_MEMORY_ENV", std::nullopt},
           {"QB_AGENT_AUTO_SHARE", std::nullopt},
           {"QB_AGENT_MEMORY_GRAPH", std::nullopt}};
  }
  // Runs the built program in `work`, whose folder name becomes the project of what is recorded
  // there. Entries of `extra` replace those of the fixture for this one call, and std::nullopt in
  // it removes a variable the fixture sets.
  ProcessResult qb(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& extra = {}) {
    qb::testing::ProcessOptions options;
    options.cwd = work;
    options.env = env;
    for (const auto& [k, v] : extra) options.env[k] = v;
    return qb::testing::run_qb(args, data, options);
  }
  // Records and returns the new uuid.
  std::string record(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"memory", "record"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = qb(argv);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void. After a failure the caller goes on with whatever id was found.
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::regex recorded("^Recorded \\w+ episode ([0-9a-f-]{36}) ");
    // Without a match the result is an empty string, which then fails the caller's comparisons.
    return std::regex_search(r.out, m, recorded) ? m[1].str() : "";
  }
  // Asks the sqlite3 program, so a check does not lean on the code that wrote the ledger. The
  // program ends each row with a line feed, hence expected values such as "1\n".
  std::string ledger_sql(const std::string& query) {
    auto r = qb::testing::run_process({"sqlite3", (data / "memory" / "ledger.db").string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string env_file() const { return (data / "memory" / ".env").string(); }
};

// Each case compares the whole block, so a line added to the status or moved within it fails here.
// The cases vary the summariser, the team sync and the graph over an empty ledger.
TEST_F(MemoryCommands, StatusBlock) {
  const std::string ledger_none =
      "Ledger:    0 private, 0 team episodes; 0 batch(es) queued; 0 awaiting graph; 0 session(s) awaiting write-back\n";
  const std::string graph_off = "Graph:     turned off (`qb agent on memory_graph`); learnings stay in the ledger\n";
  const std::string sync_off = "Sync:      off (set QB_TEAM_ID, QB_MEMORY_WORKER_URL, QB_MEMORY_TOKEN)\n";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string out;
    int status;
  } cases[] = {
      // The key is optional: without it Claude Code summarises turns, or nothing does.
      {{{"QB_CLAUDE_BIN", (tmp / "no-claude").string()}},
       "User:      ann  Team: (none)\n" + sync_off +
           "LLM:       none (no LLM_API_KEY, no Claude Code): turns are not summarised\n" + graph_off + ledger_none,
       0},
      {{{"QB_CLAUDE_BIN", (qb::testing::bin_dir() / "tests" / "fake_claude").string()}, {"QB_SUMMARY_MODEL", "sonnet"}},
       "User:      ann  Team: (none)\n" + sync_off + "LLM:       Claude Code (sonnet), as LLM_API_KEY is not set\n" +
           graph_off + ledger_none,
       0},
      // A team without a token does not sync yet.
      {{{"QB_TEAM_ID", "team-1"}, {"QB_MEMORY_WORKER_URL", "https://worker.example"}, {"LLM_API_KEY", "k"}},
       "User:      ann  Team: team-1\n" + sync_off + "LLM:       anthropic / small-model\n" + graph_off + ledger_none, 0},
      {{{"QB_TEAM_ID", "team-1"},
        {"QB_MEMORY_WORKER_URL", "https://worker.example"},
        {"QB_MEMORY_TOKEN", "t"},
        {"LLM_API_KEY", "k"},
        {"QB_AGENT_MEMORY_GRAPH", "on"},
        {"GRAPHITI_MCP_URL", "http://127.0.0.1:9/mcp"}},
       "User:      ann  Team: team-1\nSync:      https://worker.example\nLLM:       anthropic / small-model\n"
       "Graph:     offline (graphiti handshake: graphiti unreachable: {})\n" +
           ledger_none,
       0},
  };
  for (const Case& c : cases) {
    ProcessResult r = qb({"memory", "status"}, c.env);
    // The connection error's own wording is the HTTP library's: it stands as "{}".
    const std::string unreachable = "graphiti unreachable: ";
    // Moves past the fixed words and replaces only what stands between them and the closing
    // bracket before the Ledger line. Were that end not found, the replacement would run to the
    // end of the output and the comparison would fail.
    if (size_t at = r.out.find(unreachable); at != std::string::npos) {
      at += unreachable.size();
      r.out.replace(at, r.out.find(")\nLedger", at) - at, "{}");
    }
    EXPECT_EQ(r.out, "Settings:  " + env_file() + "\n" + c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
  // One learning is private by request and the other by default, so the ledger counts 2 private.
  // Both await the graph, which is turned off here.
  record({"--space", "private", "one"});
  record({"two"});
  ProcessResult r = qb({"memory", "status"}, {{"LLM_API_KEY", "k"}});
  EXPECT_NE(r.out.find("Ledger:    2 private, 0 team episodes; 0 batch(es) queued; 2 awaiting graph; 0 session(s)"),
            std::string::npos)
      << r.out;
}

TEST_F(MemoryCommands, RecordSaysWhereTheLearningGoes) {
  // The blanks around the text are there on purpose: the ledger check below hashes the trimmed
  // text, so it passes only if the text was trimmed before its key was made.
  ProcessResult r = qb({"memory", "record", "  keep the staging key out of logs ", "--space", "private"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line("Recorded private episode [0-9a-f-]{36} \\(private: stays on this machine\\)\n");
  EXPECT_TRUE(std::regex_match(r.out.substr(0, r.out.find('\n') + 1), line)) << r.out;
  // Compares all that follows the first line, so no further note may be printed.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), kMcGraphOffline);
  // An explicit private space leaves a mark in the meta table under the hash of the text.
  EXPECT_EQ(ledger_sql("SELECT v FROM meta WHERE k = 'keep_private:" + sha256_hex("keep the staging key out of logs") + "'"),
            "1\n");

  // Without a space a learning is private until a team sync shares it: said as it stands now.
  const auto first_line = [](const ProcessResult& p) {
    // Cuts the output after its first line and puts <id> for the uuid, which differs on every run.
    return std::regex_replace(p.out.substr(0, p.out.find('\n') + 1), std::regex("[0-9a-f-]{36}"), "<id>");
  };
  r = qb({"memory", "record", "prefer rg over grep"});
  EXPECT_EQ(first_line(r), std::string("Recorded private episode <id> (stays on this machine while you are in no team; "
                                       "in one, a team sync shares it ") +
                               kMcUnlessPersonal + ")\n");
  // From here on the data folder has a team, so the same kind of record command now names web as
  // the team its learning will be shared with.
  ASSERT_EQ(qb({"team", "create", "web", "--as", "ann"}).status, 0);
  r = qb({"memory", "record", "prefer jq over sed for JSON"});
  EXPECT_EQ(first_line(r),
            std::string("Recorded private episode <id> (until the next sync with web, which shares it ") +
                kMcUnlessPersonal + ")\n");
  // With sharing turned off, a learning without a space reads exactly like one recorded with
  // --space private, even though the user is in a team.
  r = qb({"memory", "record", "prefer fd over find"}, {{"QB_AGENT_AUTO_SHARE", "off"}});
  EXPECT_EQ(first_line(r), "Recorded private episode <id> (private: stays on this machine)\n");
}

TEST_F(MemoryCommands, RecordKindsAndRefusals) {
  // The first round leaves --why out and the second passes only blanks; both must be refused
  // alike. The count of 3 at the end of the test shows that neither stored anything.
  for (const std::string& why : {std::string(), std::string("   ")}) {
    std::vector<std::string> args{"memory", "record", "the deploy broke", "--kind", "failed"};
    if (!why.empty()) args.insert(args.end(), {"--why", why});
    ProcessResult r = qb(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: a failed learning needs `why`: what made the approach fail\n");
  }
  // Kinds are trimmed and matched without regard to case, and "success" is taken as worked.
  const std::string worked = record({"ship on fridays", "--kind", " Success "});
  // An unknown kind is no error: the learning is kept as a note.
  const std::string note = record({"lunch at noon", "--kind", "banana"});
  // The reason is trimmed and joined to the text as "Why it failed: wrong python", while an
  // --instead of blanks adds nothing.
  const std::string failed = record({"pip install broke", "--kind", "failed", "--why", " wrong python \n", "--instead", " "});
  ProcessResult r = qb({"memory", "episodes"});
  // Rows come in the order of recording and show the first eight characters of the uuid. The
  // author column is ten wide plus two blanks, so "ann" is followed by nine.
  EXPECT_EQ(r.out, worked.substr(0, 8) + "  private  worked       ann         ship on fridays\n" + note.substr(0, 8) +
                       "  private  note         ann         lunch at noon\n" + failed.substr(0, 8) +
                       "  private  failed       ann         pip install broke. Why it failed: wrong python\n"
                       "3 episode(s)\n");
  // The same learning again is the one already kept.
  EXPECT_EQ(record({"ship on fridays", "--kind", "worked"}), worked);
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM episodes"), "3\n");
}

TEST_F(MemoryCommands, RecordListsCloseLearningsAndSupersedes) {
  const std::string first = record({"run the unit tests with ninja before pushing"});
  ProcessResult r = qb({"memory", "record", "lint the code with ninja before pushing a branch"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The close learning is only pointed out. Nothing is replaced until the user records again with
  // --supersedes.
  EXPECT_NE(r.out.find("\nClose to learnings already kept (if it replaces one, record it again with --supersedes <id>):\n"
                       "  " + first + " [note] run the unit tests with ninja before pushing\n"),
            std::string::npos)
      << r.out;

  r = qb({"memory", "record", "format the code with ninja before pushing a branch", "--supersedes", first});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nIt replaces " + first + ".\n"), std::string::npos) << r.out;
  // Looks for the id as the list of close learnings prints it, with two blanks before and one
  // after. The "It replaces" line has a full stop after the id, so it does not match.
  EXPECT_EQ(r.out.find("  " + first + " "), std::string::npos) << r.out;

  // An unknown id fails after the learning is stored.
  r = qb({"memory", "record", "cache the node modules", "--supersedes", "0f8fad5b-d9cb-469f-a165-70867728950e"});
  // The status tells of the failed replacement only; the Recorded line on standard output and the
  // row in the ledger show that the learning itself was kept.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Recorded private episode ")) << r.out;
  EXPECT_EQ(r.err, "Error: no learning with id 0f8fad5b-d9cb-469f-a165-70867728950e\n");
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM episodes WHERE json LIKE '%cache the node modules%'"), "1\n");
}

TEST_F(MemoryCommands, SearchAndEpisodes) {
  ProcessResult r = qb({"memory", "episodes"});
  EXPECT_EQ(r.out, "0 episode(s)\n");
  r = qb({"memory", "episodes", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  r = qb({"memory", "search", "anything at all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No learnings match.\n");

  // Changes the fixture's environment for the rest of the test, so the commands that follow also
  // run as this author. The empty --project is kept as an empty string, as the JSON below shows.
  const std::string uuid = [&] {
    env["QB_USER_ID"] = "a-rather-long-author";
    return record({"bump the lockfile after upgrades", "--kind", "decision", "--project", ""});
  }();
  r = qb({"memory", "episodes", "--space", "private"});
  // The author's 20 characters overrun the column of ten: the name is not cut, and the text simply
  // starts further right after two blanks.
  EXPECT_EQ(r.out, uuid.substr(0, 8) + "  private  decision     a-rather-long-author  bump the lockfile after upgrades\n"
                                        "1 episode(s)\n");
  EXPECT_EQ(qb({"memory", "episodes", "--space", "team"}).out, "0 episode(s)\n");
  r = qb({"memory", "episodes", "--json"});
  const Json list = parse_json_strict(r.out);
  // Fatal, because list[0] below would read past the end of an empty array.
  ASSERT_EQ(list.size(), 1u);
  // The JSON is compared as text, which also fixes the order of the keys and the indent of two.
  // Only the creation time is taken from the answer, as it cannot be known beforehand.
  EXPECT_EQ(r.out, "[\n  {\n    \"uuid\": \"" + uuid + "\",\n    \"author\": \"a-rather-long-author\",\n    \"created_at\": \"" +
                       list[0]["created_at"].get<std::string>() +
                       "\",\n    \"space\": \"private\",\n    \"text\": \"bump the lockfile after upgrades\",\n"
                       "    \"kind\": \"decision\",\n    \"project\": \"\"\n  }\n]\n");

  // The two words are not neighbours in the learning, so the search need not find them as one
  // phrase.
  r = qb({"memory", "search", "lockfile upgrades"});
  EXPECT_EQ(r.out, "[decision; private] bump the lockfile after upgrades\n");
}

// An empty question counts as none given, but one made of blanks counts as a question that matches
// nothing, so the two get different replies.
TEST_F(MemoryCommands, ResearchWithoutAQuestion) {
  EXPECT_EQ(qb({"memory", "research"}).out, "No research (give a question to look one up).\n");
  EXPECT_EQ(qb({"memory", "research", ""}).out, "No research (give a question to look one up).\n");
  EXPECT_EQ(qb({"memory", "research", "   "}).out, "No research like that.\n");
  EXPECT_EQ(qb({"memory", "research", "how do I pin a dependency"}).out, "No research like that.\n");
  EXPECT_EQ(qb({"memory", "research", "--stats"}).out,
            "0 research record(s); offered 0 time(s), skipped 0 search(es); searched again after 0.\n");
}

TEST_F(MemoryCommands, ResearchListsWhatWasKept) {
  // Kept with the vector of its own question, so that asking the question finds it alike.
  memory::research::Research kept;
  kept.id = "r1";
  kept.session = "s1";
  kept.project = "work";
  kept.question = "how to pin a transitive dependency";
  kept.queries = {"pin transitive dependency"};
  // Eight sources are stored and the answer below lists the first six, which shows the limit.
  for (int i = 1; i <= 8; ++i) kept.sources.push_back(fmt::format("https://example.com/{}", i));
  kept.conclusion = "Use an overrides entry in the manifest.";
  kept.created_at = "2026-12-01T09:00:00Z";
  kept.fetched_at = "2026-12-01T09:00:00Z";
  {
    // The inner block closes this connection before the program opens the same ledger.
    memory::ledger::Ledger ledger = memory::ledger::open_ledger(data / "memory" / "ledger.db");
    memory::learnlog::keep_research(ledger, {kept}, [&](std::string_view) {
      return memory::recall::builtin_models().embed(kept.question);
    });
  }
  ProcessResult r = qb({"memory", "research", kept.question});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text depends on the day the test runs. Whole hours are divided by 24 and the rest
  // dropped: 719 hours make 29 days and no remark, 720 make 30 and add ", 30 days old, may be out
  // of date". Before the stored date the number is not positive, so the remark is left out too.
  const int days = static_cast<int>(
      std::chrono::duration_cast<std::chrono::hours>(now() - *parse_time("2026-12-01T09:00:00Z")).count() / 24);
  const std::string age = days >= 30 ? fmt::format(", {} days old, may be out of date", days) : "";
  EXPECT_EQ(r.out, "Earlier research (2026-12-01) on \"how to pin a transitive dependency\":\n"
                   "Use an overrides entry in the manifest.\n"
                   "Sources: https://example.com/1, https://example.com/2, https://example.com/3, https://example.com/4, "
                   "https://example.com/5, https://example.com/6\n"
                   "(100% alike; L1, unproven" + age + ")\n\n");
  // Looking research up by hand is not counted as an offer, so the number stays 0 after the
  // question above.
  EXPECT_EQ(qb({"memory", "research", "--stats"}).out,
            "1 research record(s); offered 0 time(s), skipped 0 search(es); searched again after 0.\n");
}

// No question is given; the digest is for the project named after the working folder.
TEST_F(MemoryCommands, RecallPrintsTheSessionDigest) {
  record({"use the mirror for apt"});
  ProcessResult r = qb({"memory", "recall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Learning memory for project `work`.\n")) << r.out;
  EXPECT_NE(r.out.find("- [note; private] use the mirror for apt\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
}

TEST_F(MemoryCommands, MaintainReportsTheUpkeepPass) {
  EXPECT_EQ(qb({"memory", "maintain"}).out,
            "0 learning(s): 0 duplicate(s) hidden, 0 may be stale, 0 topic(s); 0 old research record(s) dropped.\n");
  // Three close learnings from three sessions keep coming back.
  const char* texts[] = {"the flaky login test needs a retry on the CI runner",
                         "the flaky login test fails on the CI runner without a retry",
                         "retry the flaky login test when the CI runner is slow"};
  {
    // Writes to the ledger directly so that each learning can be given a session of its own.
    memory::ledger::Ledger ledger = memory::ledger::open_ledger(data / "memory" / "ledger.db");
    for (int i = 0; i < 3; ++i) {
      memory::Episode e = memory::new_episode("ann", memory::Space::private_, memory::Kind::note, "work", texts[i]);
      memory::learnlog::insert_episode(ledger, e, false, fmt::format("session-{}", i));
    }
  }
  ProcessResult r = qb({"memory", "maintain"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The wording in the brackets after "Keeps coming back" is left open, while the counts around it
  // are fixed: three learnings, none hidden as duplicates, one topic.
  const std::regex report(
      "3 learning\\(s\\): 0 duplicate\\(s\\) hidden, 0 may be stale, 1 topic\\(s\\); 0 old research record\\(s\\) "
      "dropped\\.\n\nKeeps coming back \\([^\n]+\\); worth a pattern \\(`qb learn`\\):\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, report)) << r.out;
  // Uses the length of the match as the place to cut, which holds because the report stands at the
  // very start of the output. The learnings must follow in the order they were inserted, with
  // nothing after them.
  EXPECT_EQ(r.out.substr(static_cast<size_t>(m.length(0))),
            std::string("  - ") + texts[0] + "\n  - " + texts[1] + "\n  - " + texts[2] + "\n");
}

TEST_F(MemoryCommands, StackGraphSnapshotAndClaudeConfig) {
  // Docker is the recording stand-in; the graph server is a closed port.
  const fs::path log = tmp / "docker.log";
  // The fakes folder comes first on PATH, so its docker is found before an installed one; the
  // system folders stay for the ordinary tools.
  const std::map<std::string, std::optional<std::string>> stack_env = {
      {"PATH", (qb::testing::source_dir() / "tests/fakes").string() + ":/usr/bin:/bin"},
      {"FAKE_DOCKER_LOG", log.string()},
      {"GRAPHITI_MCP_URL", "http://127.0.0.1:9/mcp"}};
  ProcessResult up = qb({"memory", "up"}, stack_env);
  EXPECT_EQ(up.status, 0) << up.err;
  // Progress goes to standard error and the result to standard output, so the two are compared
  // apart.
  EXPECT_EQ(up.err, "Starting the memory stack (FalkorDB + Graphiti MCP)\u2026\n");
  // The address is the one from GRAPHITI_MCP_URL, and nothing listening there does not make the
  // command fail.
  EXPECT_EQ(up.out, "Memory stack is up: Graphiti MCP at http://127.0.0.1:9/mcp (localhost only).\n\nSettings: " +
                        env_file() + "\n");
  ProcessResult down = qb({"memory", "down"}, stack_env);
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out + down.err, "");
  EXPECT_NE(qb::testing::read_file(log).find("down\n"), std::string::npos);

  // Each command must end with status 1, print nothing on standard output and give its reason on
  // standard error. The snapshot needs no settings of its own, as the fixture already leaves the
  // worker's address unset.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } refusals[] = {
      {{"memory", "up"}, {{"PATH", (tmp / "no-docker").string()}},
       "Starting the memory stack (FalkorDB + Graphiti MCP)\u2026\nError: could not run `docker compose` (is Docker or "
       "Colima installed and running?)\n\nCaused by:\n    0: could not start docker-compose\n    1: No such file or "
       "directory (os error 2)\n"},
      {{"memory", "graph"}, {{"QB_AGENT_MEMORY_GRAPH", "off"}},
       "Error: the memory graph is turned off (QB_AGENT_MEMORY_GRAPH=off)\n"},
      {{"memory", "snapshot"}, {}, "Error: QB_MEMORY_WORKER_URL is not set\n"},
  };
  for (const Case& c : refusals) {
    ProcessResult r = qb(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }

  ProcessResult config = qb({"memory", "claude-config"});
  ASSERT_EQ(config.status, 0) << config.err;
  ASSERT_TRUE(config.out.starts_with("{\"append_system_prompt\":") && config.out.ends_with("}\n")) << config.out;
  const Json launch = parse_json_strict(config.out.substr(0, config.out.size() - 1));
  // Fatal, since the checks below index into the list: the value after --mcp-config must be a file
  // that the command has really made.
  ASSERT_EQ(launch["args"].size(), 4u);
  EXPECT_EQ(launch["args"][0], "--mcp-config");
  EXPECT_TRUE(fs::exists(launch["args"][1].get<std::string>()));
}

// ---- research --tokens ----

std::string mc_request(const std::string& id, uint64_t input, uint64_t read, const std::string& at) {
  // One transcript line for an answered request. With no cache_creation count, its context is
  // input plus cache read: request "a" below has 1,000,000 + 1,000,000 = 2.00M.
  return Json{{"type", "assistant"},
              {"timestamp", at},
              {"requestId", id},
              {"message", {{"usage", {{"input_tokens", input}, {"cache_read_input_tokens", read}}}}}}
             .dump() +
         "\n";
}

TEST_F(MemoryCommands, ResearchTokensReport) {
  const fs::path projects = claude / "projects";
  const std::string day = "2026-05-01T10:00:00Z";
  // The folder and file names return in the report's tab label, as "home-ann-app" without the
  // leading hyphen and as "01234567", the first eight characters.
  write_file(projects / "-home-ann-app" / "0123456789.jsonl",
             Json{{"type", "user"}, {"timestamp", day}, {"message", {{"content", "fix it"}}}}.dump() + "\n" +
                 mc_request("a", 1'000'000, 1'000'000, day));
  // Subagent transcripts lie in a folder named after the main one and count towards its tab: 2.00M
  // + 0.50M + 0.50M = 3.00M in three requests, of which the 1.00M read from the cache is 33.3%.
  // Their requests do not enter the ratio per prompt, which stays 1.0 and not 3.0.
  write_file(projects / "-home-ann-app" / "0123456789" / "subagents" / "agent-1.jsonl",
             mc_request("b", 500'000, 0, day));
  write_file(projects / "-home-ann-app" / "0123456789" / "subagents" / "agent-2.jsonl",
             mc_request("c", 500'000, 0, day));
  // One summary of 250,000 + 250,000 tokens, shown as 0.50M in columns of its own and not added to
  // the 3.00M of context.
  write_file(data / "memory" / "usage.jsonl",
             R"({"at": "2026-05-01T11:00:00Z", "usage": {"input_tokens": 250000, "cache_read_input_tokens": 250000}})" "\n");

  const std::string header =
      "                                         reqs prmpt  req/p   context   cache misses  cold  idle  skip  deny retry "
      "summ summ tok\n";
  // Each subagent's first request misses the cache: two cold misses.
  const std::string row = "      3     1    1.0     3.00M   33.3%      2     2     0     0     0     0    1    0.50M";
  // The summaries belong to no transcript, so a tab's row shows 0 and 0.00M for them while the
  // total and the day show 1 and 0.50M.
  const std::string tab_row = "      3     1    1.0     3.00M   33.3%      2     2     0     0     0     0    0    0.00M";
  // The file given with --usage does not exist, which is no error, and the summary in the memory
  // home's own usage file is counted all the same.
  ProcessResult r = qb({"memory", "research", "--stats", "--tokens", "--tabs", "3", "--usage", (tmp / "nothing.jsonl").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t body = r.out.find(header);
  ASSERT_NE(body, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("Context tokens = input + cache_creation + cache_read (output not counted)."));
  // Labels are padded to 38 characters so that the numbers line up: 5 + 33 for TOTAL, 10 + 28 for
  // a day and 32 + 6 for a tab.
  EXPECT_EQ(r.out.substr(body), header + "TOTAL" + std::string(33, ' ') + row + "\n\nBy day (UTC)\n" + header +
                                    "2026-05-01" + std::string(28, ' ') + row + "\n\nLargest 3 tabs (transcripts) by context\n" +
                                    header + "2026-05-01 01234567 home-ann-app" + std::string(38 - 32, ' ') + tab_row + "\n");

  // Transcripts of other projects only: the summaries alone.
  r = qb({"memory", "research", "--tokens", "--only", "other"});
  const std::string only_summaries = "      0     0    0.0     0.00M    0.0%      0     0     0     0     0     0    1    0.50M";
  EXPECT_NE(r.out.find("TOTAL" + std::string(33, ' ') + only_summaries + "\n"), std::string::npos) << r.out;
  // Without --tabs the limit is 25, and the table keeps its heading and column line even when it
  // has no rows.
  EXPECT_TRUE(r.out.ends_with("\nLargest 25 tabs (transcripts) by context\n" + header)) << r.out;

  // With both variables gone there is nowhere to look for transcripts, and the command fails
  // instead of reporting zeros.
  r = qb({"memory", "research", "--tokens"}, {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no home folder\n");
}

}  // namespace
}  // namespace qb::cli
