// `qb llm`, `qb auth` (against a real Secret Service), `qb agent`, and the commands whose
// subsystems are not in this build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/commands/commands_support.hpp"
#include "core/api_key.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/keyring_session_runner.hpp"
#include "testing/read_only_folder.hpp"

namespace qb::cli::commands {
namespace {

json tags(std::vector<std::string> names) {
  json models = json::array();
  for (auto& n : names) models.push_back({{"name", n}, {"size", 1}});
  return {{"status", 200}, {"json", {{"models", models}}}};
}

TEST(CommandsLlm, ReportsModeLocalModelClaudeAndUsage) {
  struct Case {
    json reply;
    bool ready;
  } cases[] = {
      {tags({"other", "m"}), true},
      {tags({"m:latest"}), false},  // the same name under another tag is not the model
      {{{"status", 200}, {"json", {{"models", {{{"size", 1}}}}}}}, false},  // a tag without a name
      {{{"status", 200}, {"body", "not json"}}, false},
      {{{"status", 500}, {"body", "{\"models\":[{\"name\":\"m\"}]}"}}, false},
  };
  for (const auto& c : cases) {
    qb::testing::FakeLlm fake(json{{"routes", {{"/api/tags", {c.reply}}}}});
    QbHome home;
    qb::testing::write_file(home.path() / "config.toml",
                            "[llm]\nmode = \"claude\"\nollama_host = \"" + fake.url() + "//\"\nlocal_model = \"m\"\n");
    auto r = home.qb({"llm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mode: claude\nlocal: m at " + fake.url() + "// — " +
                         (c.ready ? "ready" : "not available (start Ollama and `ollama pull` the model)") +
                         "\nclaude: no API key\n")
        << c.reply.dump();
    EXPECT_EQ(fake.requests().at(0)["target"], "/api/tags");
  }

  // No server at all, a key from the environment, and two usage rows.
  QbHome home;
  qb::testing::write_file(home.path() / "config.toml", "[llm]\nollama_host = \"http://127.0.0.1:1\"\n");
  ASSERT_EQ(home.qb({"list"}).status, 0);  // creates the store
  home.sql(
      "INSERT INTO llm_calls (purpose, backend, model, ok, input_tokens, output_tokens, duration_ms, created_at) VALUES "
      "('plan','local','m',1,1200,340,5,'x'), ('plan','local','m',0,NULL,NULL,5,'x'), "
      "('reflect','claude','c',1,98765432,1234567,5,'x')");
  ProcessOptions with_key;
  with_key.env["ANTHROPIC_API_KEY"] = "sk-ant-test";
  auto r = home.qb({"llm"}, with_key);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "mode: hybrid\n"
            "local: qwen3:30b-a3b at http://127.0.0.1:1 — not available (start Ollama and `ollama pull` the model)\n"
            "claude: claude-sonnet-5-5 / claude-haiku-5-5 — key present\n"
            "\n"
            "purpose       backend   calls      ok   in tokens  out tokens\n"
            "plan          local         2       1        1200         340\n"
            "reflect       claude        1       1    98765432     1234567\n");
  EXPECT_EQ(r.out.find("sk-ant"), std::string::npos);
}

TEST(CommandsAuth, RunsInKeyringSession) { QB_RUN_IN_KEYRING_SESSION("CommandsAuthKeyring.*"); }

TEST(CommandsAuthKeyring, SetStatusClear) {
  QB_KEYRING_SESSION_ONLY();
  QbHome home;
  EXPECT_EQ(home.qb({"auth", "status"}).out, "No key. Claude is unavailable; set one with `qb auth set-key`.\n");
  EXPECT_EQ(home.qb({"auth", "clear-key"}).out, "No key stored in the desktop keyring.\n");

  for (const char* bad : {"sk-ant", "sk-abc-1234567", ""}) {
    ProcessOptions input;
    input.stdin_text = std::string(bad) + "\n";
    auto r = home.qb({"auth", "set-key"}, input);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "Error: that doesn't look like an Anthropic API key (expected sk-ant-…)\n") << bad;
  }
  EXPECT_EQ(core::load_api_key(), std::nullopt);

  ProcessOptions input;
  input.stdin_text = "  sk-ant-api03-secret  \n";
  auto saved = home.qb({"auth", "set-key"}, input);
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved to the desktop keyring.\n");
  auto key = core::load_api_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->key, "sk-ant-api03-secret");

  auto status = home.qb({"auth", "status"});
  EXPECT_EQ(status.out, "Using key from the desktop keyring.\n");
  ProcessOptions with_env;
  with_env.env["ANTHROPIC_API_KEY"] = "sk-ant-env";
  EXPECT_EQ(home.qb({"auth", "status"}, with_env).out, "Using ANTHROPIC_API_KEY from the environment.\n");

  EXPECT_EQ(home.qb({"auth", "clear-key"}).out, "Removed key from the desktop keyring.\n");
  EXPECT_EQ(home.qb({"auth", "clear-key"}).out, "No key stored in the desktop keyring.\n");
}

TEST(CommandsAuth, WithoutAKeyringSavingFails) {
  QbHome home;
  ProcessOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  options.stdin_text = "sk-ant-valid\n";
  auto r = home.qb({"auth", "set-key"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: opening the desktop keyring", 0), 0u) << r.err;
}

TEST(CommandsAgent, ListsAndSwitchesFeatures) {
  QbHome home;
  std::string env_path = (home.path() / "memory" / ".env").string();
  auto listed = home.qb({"agent"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n', listed.out.find('\n') + 1) + 1),
            "on   recall        Recall learnings for the project when a session starts\n"
            "on   prompt_recall Recall learnings for the task with each prompt\n");
  EXPECT_NE(listed.out.find("\noff  memory_graph  Also send learnings"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.substr(listed.out.find("\n\n")),
            "\n\nSaved in " + env_path +
                ". Change with `qb agent on|off <feature>...`; set QB_AGENT_<FEATURE>=on|off to override for one "
                "launch.\n");

  // An unknown name saves nothing.
  auto bogus = home.qb({"agent", "on", "recall", "bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.err.rfind("Error: unknown agent feature `bogus` (one of: recall, prompt_recall,", 0), 0u) << bogus.err;
  EXPECT_FALSE(std::filesystem::exists(env_path));

  // The environment wins over the saved switch, and says so.
  ProcessOptions env_on;
  env_on.env["QB_AGENT_RECALL"] = "on";
  auto off = home.qb({"agent", "off", "recall", "goals"}, env_on);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err,
            "note: QB_AGENT_RECALL is set in this shell's environment, which overrides the saved setting here\n");
  EXPECT_EQ(off.out.substr(0, off.out.find('\n') + 1),
            "on   recall        Recall learnings for the project when a session starts\n");
  EXPECT_NE(off.out.find("\noff  goals         Goals, tasks and patterns tools\n"), std::string::npos) << off.out;
  std::string saved = qb::testing::read_file(env_path);
  EXPECT_NE(saved.find("QB_AGENT_RECALL=off"), std::string::npos) << saved;

  auto as_json = home.qb({"agent", "list", "--json"});
  json list = json::parse(as_json.out);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], json({{"description", "Recall learnings for the project when a session starts"},
                           {"key", "QB_AGENT_RECALL"},
                           {"name", "recall"},
                           {"on", false}}));
  EXPECT_EQ(as_json.out.substr(0, 7), "[\n  {\n ");
}

// The first command to need the data folder makes it readable by its owner only; one that is
// there already keeps the mode it has.
TEST(CommandsDataFolder, ANewOneIsPrivate) {
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  struct Case {
    std::vector<std::string> args;
    int status;  // a refused command may have made the folder all the same
  } cases[] = {
      {{"list"}, 0},
      {{"relay", "default"}, 0},
      {{"agent", "off", "recall"}, 0},
      {{"team", "join", "qb-team://not-an-invite"}, 1},
      {{"team", "list"}, 0},
      {{"sync", "devices"}, 0},
      {{"library", "list"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    QbHome home;
    ProcessOptions in_new_folder;
    in_new_folder.env["QUILLBARROW_HOME"] = (home.path() / "new").string();
    auto r = home.qb(c.args, in_new_folder);
    ASSERT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(mode_of(home.path() / "new"), 0700u);

    // The folder in the home folder when nothing names one.
    ProcessOptions in_home;
    in_home.env["QUILLBARROW_HOME"] = std::nullopt;
    in_home.env["WENDLEMOOR_HOME"] = std::nullopt;
    ASSERT_EQ(home.qb(c.args, in_home).status, c.status);
    EXPECT_EQ(mode_of(home.path() / "user" / ".quillbarrow"), 0700u);

    std::filesystem::create_directories(home.path() / "shared");
    ::chmod((home.path() / "shared").c_str(), 0755);
    ProcessOptions in_existing;
    in_existing.env["QUILLBARROW_HOME"] = (home.path() / "shared").string();
    ASSERT_EQ(home.qb(c.args, in_existing).status, c.status);
    EXPECT_EQ(mode_of(home.path() / "shared"), 0755u);
  }
}

// A damaged file the command needs is named in its error, and left as it was.
TEST(CommandsDataFolder, ADamagedFileIsNamed) {
  struct Case {
    std::string file;  // below the data folder
    std::vector<std::string> args;
    std::string context, cause;
  } cases[] = {
      {"quillbarrow.db", {"list"}, "opening", "file is not a database"},
      {"memory/ledger.db", {"memory", "search", "css"}, "open ledger", "file is not a database"},
      {"sync/device.key", {"sync", "devices"}, "reading", "device key is corrupt"},
      {"library/library.db", {"library", "list"}, "open", "file is not a database"},
  };
  for (const Case& c : cases) {
    QbHome home;
    const std::filesystem::path file = home.path() / c.file;
    const std::string damaged(c.file.ends_with(".key") ? 31 : 4096, 'x');
    qb::testing::write_file(file, damaged);
    ProcessOptions options;
    options.env["QB_MEMORY_HOME"] = std::nullopt;
    auto r = home.qb(c.args, options);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err, "Error: " + c.context + " " + file.string() + "\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(qb::testing::read_file(file), damaged) << c.file;
  }
}

// A file where the data folder belongs, a store that cannot be written and a missing test file:
// each error names the path and what is wrong with it, once.
TEST(CommandsDataFolder, WhatStandsInTheWayIsNamed) {
  QbHome home;
  const std::filesystem::path file = home.path() / "not-a-folder";
  qb::testing::write_file(file, "x");
  const std::string in_the_way = "\n\nCaused by:\n    " + file.string() + " is a file, not a folder\n";
  struct Case {
    std::string data;  // QUILLBARROW_HOME
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {file.string(), {"list"}, "Error: creating " + file.string() + in_the_way},
      {file.string(), {"add", "x"}, "Error: creating " + file.string() + in_the_way},
      {file.string(), {"sync", "devices"}, "Error: creating " + file.string() + in_the_way},
      {file.string(), {"library", "list"}, "Error: creating " + (file / "library" / "blobs").string() + in_the_way},
      {(file / "sub").string(), {"list"}, "Error: creating " + (file / "sub").string() + in_the_way},
      // The ledger reports the cause alone.
      {file.string(), {"memory", "search", "x"}, "Error: " + file.string() + " is a file, not a folder\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.env["QUILLBARROW_HOME"] = c.data;
    options.env["QB_MEMORY_HOME"] = std::nullopt;
    options.env["QB_LIBRARY_HOME"] = std::nullopt;
    auto r = home.qb(c.args, options);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }

  const std::string missing = (home.work() / "gone.side").string();
  EXPECT_EQ(home.qb({"test", "--side", missing}).err,
            "Error: reading " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n");

  ASSERT_EQ(home.qb({"list"}).status, 0);
  const std::filesystem::path store = home.path() / "quillbarrow.db";
  qb::testing::ReadOnlyFolder read_only(store);
  if (!read_only.held()) GTEST_SKIP() << "the store cannot be made read-only here: " << read_only.why();
  auto refused = home.qb({"add", "x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: writing " + store.string() + "\n\nCaused by:\n    attempt to write a readonly database\n");
}

}  // namespace
}  // namespace qb::cli::commands
