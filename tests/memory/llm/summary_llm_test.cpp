// The summariser's LLM client against a fake Claude Code program and the fake model server.
#include "memory/llm/summary_llm.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fakes/fake_llm.hpp"
#include "memory/llm/claude_cli.hpp"
#include "memory/llm/http_chat.hpp"
#include "memory/llm/usage_log.hpp"
#include "memory/memory_test_support.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/lines.hpp"
#include "testing/poll.hpp"

namespace qb::memory::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::error_chain_of;
using qb::testing::FakeLlm;
using qb::testing::raw_reply;
using qb::testing::reply;

// A script that answers `path` with `replies` in turn.
nlohmann::json llm_route_script(const std::string& path, std::vector<nlohmann::json> replies) {
  nlohmann::json script;
  // The vector turns into a JSON array, kept in the order given. A list may be shorter than the
  // number of requests: the retry tests script one reply and expect both tries to get it.
  script["routes"][path] = replies;
  return script;
}

nlohmann::json llm_openai_reply(const std::string& text) {
  nlohmann::json body;
  // `array` is spelled out so that the outer braces make a list of one choice:
  // `{"choices":[{"message":{"content":text}}]}`. Bare braces around key and value pairs would be
  // read as an object.
  body["choices"] = nlohmann::json::array({{{"message", {{"content", text}}}}});
  return reply(200, body);
}

fs::path fake_claude_program() { return qb::testing::bin_dir() / "tests" / "fake_claude"; }

// A file that does not exist gives an empty list, so a caller must check the size before it
// indexes the result.
std::vector<nlohmann::json> json_lines_of(const fs::path& file) {
  std::vector<nlohmann::json> out;
  const std::string text = read_file_if_exists(file).value_or("");
  for (std::string_view line : split_lines(text)) {
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      // The bad line is reported and left out while the loop goes on, so the result can hold fewer
      // entries than the file has lines. Only the first 200 characters are shown.
      ADD_FAILURE() << file << ": " << e.what() << ": " << line.substr(0, 200);
    }
  }
  return out;
}

// Gone, or a zombie waiting for its parent.
bool llm_process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Nothing could be read from /proc, which is how a process that has ended and been reaped looks.
  if (text.empty()) return true;
  // The program name stands in parentheses and may hold spaces or a `)` itself, so the search runs
  // from the end. In `42 (a) b) Z 1` the last `)` is followed by a space and then the state
  // letter, hence `close + 2`.
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The order of the members matters: `config_` and `env_` build their paths from `dir_`, so it must
// be declared before them, and it is destroyed after them. `config_` gets neither a provider nor a
// key here, and the calls made with it end in the fake program.
class ClaudeSummaryTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir_;
  settings::MemoryConfig config_ = [this] {
    settings::MemoryConfig c;
    c.home = dir_ / "home";
    c.llm_timeout = 90s;
    return c;
  }();
  // `nullopt` stands for a variable that is unset, so values from the developer's own shell do not
  // leak into a test. The CLAUDE variables are given known values to show which of them reach the
  // program and which are held back.
  EnvGuard env_{{{"QB_CLAUDE_BIN", fake_claude_program().string()},
                 {"FAKE_CLAUDE_LOG", (dir_ / "calls.jsonl").string()},
                 {"FAKE_CLAUDE_PIDS", (dir_ / "pids").string()},
                 {"FAKE_CLAUDE_MODE", std::nullopt},
                 {"QB_SUMMARY_MODEL", std::nullopt},
                 {"CLAUDECODE", "1"},
                 {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                 {"CLAUDE_CODE_OAUTH_TOKEN", "login-token"},
                 {"CLAUDE_CONFIG_DIR", "/somewhere"},
                 {"QB_MEMORY_HOOKS_OFF", std::nullopt}}};
};

TEST_F(ClaudeSummaryTest, RunsTheProgramAsToldAndLogsItsUsage) {
  EXPECT_EQ(llm::summary_llm(config_, "You summarise.", "what happened\nin this turn"), "summary text");
  auto calls = json_lines_of(dir_ / "calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  // The whole argument list is compared, order included. The empty strings after `--tools` and
  // `--setting-sources` are arguments in their own right; dropping one would make the next flag
  // its value.
  EXPECT_EQ(call["argv"], nlohmann::json({fake_claude_program().string(), "-p", "--model", "haiku",
                                          "--no-session-persistence", "--strict-mcp-config", "--tools", "",
                                          "--setting-sources", "", "--system-prompt", "You summarise.",
                                          "--output-format", "json"}));
  EXPECT_EQ(call["stdin"], "what happened\nin this turn");
  // The temporary directory can be a symlink, while a process reads its working directory back
  // resolved, so the expected path is made canonical first.
  EXPECT_EQ(fs::path(call["cwd"].get<std::string>()), fs::canonical(fs::temp_directory_path()));
  const auto& env = call["env"];
  // The fixture leaves this variable unset, so the value can only have been added for the run.
  EXPECT_EQ(env.value("QB_MEMORY_HOOKS_OFF", ""), "1");
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_FALSE(env.contains("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_EQ(env.value("CLAUDE_CODE_OAUTH_TOKEN", ""), "login-token");
  EXPECT_EQ(env.value("CLAUDE_CONFIG_DIR", ""), "/somewhere");

  auto usage = json_lines_of(config_.home / "usage.jsonl");
  ASSERT_EQ(usage.size(), 1u);
  // The time is not known beforehand, so it is taken from the record and put into the expected
  // line below. Twenty characters is the length of a time in whole seconds such as
  // `2025-01-01T00:00:00Z`.
  std::string at = usage[0]["at"];
  EXPECT_TRUE(parse_time(at));
  EXPECT_EQ(at.size(), 20u);
  // Compared as text, not as parsed JSON, so that the key order, the lack of spaces and the single
  // newline at the end are fixed too.
  EXPECT_EQ(read_file(config_.home / "usage.jsonl"),
            "{\"at\":\"" + at +
                "\",\"model\":\"haiku\",\"usage\":{\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":40,"
                "\"input_tokens\":12,\"output_tokens\":7}}\n");
}

// The model is the memory settings' QB_SUMMARY_MODEL: the environment over the .env file, a
// blank value counting as none.
TEST_F(ClaudeSummaryTest, TheModelComesFromTheMemorySettings) {
  // A blank value in the environment still hides the one in the file: `" "` over `opus` gives the
  // default `haiku`, not `opus`.
  struct Case {
    std::optional<std::string> env, file;
    const char* model;
  } cases[] = {
      {std::nullopt, std::nullopt, "haiku"}, {std::nullopt, "opus", "opus"}, {"sonnet", "opus", "sonnet"},
      {" ", "opus", "haiku"},                {std::nullopt, " ", "haiku"},   {"sonnet", std::nullopt, "sonnet"},
  };
  const fs::path home = dir_ / "memory";
  for (const Case& c : cases) {
    // Written anew for each case, as an empty file when the case has no value, so that the model
    // of the case before does not carry over.
    qb::testing::write_file(home / ".env", c.file ? "QB_SUMMARY_MODEL=" + *c.file + "\n" : "");
    EnvGuard env{{{"QB_MEMORY_HOME", home.string()}, {"QB_MEMORY_ENV", std::nullopt}, {"QB_SUMMARY_MODEL", c.env}}};
    EXPECT_EQ(llm::summary_model(settings::load_memory_config()), c.model)
        << c.env.value_or("(unset)") << " over " << c.file.value_or("(unset)");
  }

  // The summariser runs Claude Code with the model of the .env file and logs its use under it.
  qb::testing::write_file(home / ".env", "QB_SUMMARY_MODEL=opus\n");
  // QB_SUMMARY_MODEL is still unset by the fixture, so `opus` can come only from the file.
  // LLM_API_KEY is unset to keep a key of the surrounding environment out of the loaded settings.
  EnvGuard env{{{"QB_MEMORY_HOME", home.string()}, {"QB_MEMORY_ENV", std::nullopt}, {"LLM_API_KEY", std::nullopt}}};
  EXPECT_EQ(llm::summary_llm(settings::load_memory_config(), "s", "u"), "summary text");
  auto calls = json_lines_of(dir_ / "calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  // Index 3 is the value after the program's path, `-p` and `--model`.
  EXPECT_EQ(calls[0]["argv"][3], "opus");
  auto usage = json_lines_of(home / "usage.jsonl");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["model"], "opus");
}

TEST_F(ClaudeSummaryTest, ModelsRepliesAndFailures) {
  {
    // Output that is not the JSON result object is taken as the answer itself. It carries no token
    // counts, so its record below has a null usage.
    EnvGuard text{{{"FAKE_CLAUDE_MODE", "text"}}};
    settings::MemoryConfig sonnet = config_;
    sonnet.summary_model = "sonnet";
    EXPECT_EQ(llm::summary_llm(sonnet, "s", "u"), "plain answer");
  }
  {
    EnvGuard mode{{{"FAKE_CLAUDE_MODE", "no-usage"}}};
    EXPECT_EQ(llm::summary_llm(config_, "s", "u"), "summary text");
  }
  auto usage = json_lines_of(config_.home / "usage.jsonl");
  // Both runs gave an answer, so both are logged, with or without usage. This count is also the
  // baseline for the check after the failures.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0]["model"], "sonnet");
  EXPECT_TRUE(usage[0]["usage"].is_null());
  EXPECT_TRUE(usage[1]["usage"].is_null());

  struct Case {
    const char* mode;
    std::string error;
  } cases[] = {
      {"empty-result", "claude failed: exit code: 0 nothing to say\n"},
      {"fail", "claude failed: exit code: 3 bad login\n"},
  };
  for (const Case& c : cases) {
    EnvGuard mode{{{"FAKE_CLAUDE_MODE", c.mode}}};
    EXPECT_EQ(error_of([&] { llm::summary_llm(config_, "s", "u"); }), c.error) << c.mode;
  }
  EXPECT_EQ(json_lines_of(config_.home / "usage.jsonl").size(), 2u);  // failures are not logged
}

TEST_F(ClaudeSummaryTest, AHungRunIsKilledWithWhatItStarted) {
  EnvGuard mode{{{"FAKE_CLAUDE_MODE", "hang"}}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { llm::run_claude_summary("haiku", "s", "u", 1s); }), "claude did not answer within 1s");
  // A wide bound, for slow machines: it only has to show that the call came back because of its 1s
  // limit and did not wait for the hung program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string pids = read_file(dir_ / "pids");
  // The file holds two numbers parted by a space, the program's own pid and that of the process it
  // started. The first `stoi` stops at the space, and the second starts just after it.
  pid_t own = std::stoi(pids), child = std::stoi(pids.substr(pids.find(' ') + 1));
  // The child's parent was the killed program, not this test, so its end can show up slightly
  // later and is polled for.
  EXPECT_TRUE(qb::testing::poll_until([&] { return llm_process_gone(child); }, 2s));
  EXPECT_TRUE(llm_process_gone(own));
  EXPECT_TRUE(llm_process_gone(child));
}

TEST_F(ClaudeSummaryTest, AFloodOfOutputEndsTheRun) {
  // The time limit of 60s is far off, so the message shows that the size of the output ended the
  // run. The limit is 16 * 1024 * 1024 = 16777216 bytes.
  EnvGuard mode{{{"FAKE_CLAUDE_MODE", "flood"}}};
  EXPECT_EQ(error_of([&] { llm::run_claude_summary("haiku", "s", "u", 60s); }),
            "claude printed more than 16777216 bytes");
}

TEST_F(ClaudeSummaryTest, ProgramLookup) {
  fs::create_directories(dir_ / "bin");
  fs::copy_file(fake_claude_program(), dir_ / "bin" / "claude");
  {
    // A named program that does not exist stops the search.
    EnvGuard bin{{{"QB_CLAUDE_BIN", (dir_ / "missing").string()}, {"PATH", (dir_ / "bin").string()}}};
    // PATH does lead to a working `claude` here, so an empty result shows that the named path is
    // final and not a first choice among several.
    EXPECT_EQ(llm::find_claude(), std::nullopt);
    EXPECT_EQ(error_of([&] { llm::summary_llm(config_, "s", "u"); }), "Claude Code is not installed");
    EXPECT_FALSE(fs::exists(config_.home / "usage.jsonl"));
  }
  {
    // The first directory on PATH does not exist; the lookup has to pass over it and go on to the
    // next.
    EnvGuard path{{{"QB_CLAUDE_BIN", std::nullopt}, {"PATH", "/nonexistent:" + (dir_ / "bin").string()}}};
    EXPECT_EQ(llm::find_claude(), dir_ / "bin" / "claude");
  }
  fs::create_directories(dir_ / "h" / ".claude" / "local");
  fs::copy_file(fake_claude_program(), dir_ / "h" / ".claude" / "local" / "claude");
  EnvGuard home{{{"QB_CLAUDE_BIN", std::nullopt}, {"PATH", "/nonexistent"}, {"HOME", (dir_ / "h").string()}}};
  // A `claude` installed for the whole machine may be found ahead of the one under HOME, so the
  // result is checked only where there is none.
  if (!fs::exists("/usr/local/bin/claude")) {
    EXPECT_EQ(llm::find_claude(), dir_ / "h" / ".claude" / "local" / "claude");
  }
}

TEST(ClaudeSummaryTimeout, AtLeastThreeMinutes) {
  settings::MemoryConfig c;
  c.llm_timeout = 90s;
  // The configured limit is raised to 180s when it is lower and kept when it is higher: 90s
  // becomes 180s, 300s stays.
  EXPECT_EQ(llm::claude_summary_timeout(c), 180s);
  c.llm_timeout = 300s;
  EXPECT_EQ(llm::claude_summary_timeout(c), 300s);
}

TEST(UsageLog, UnwritableHomeLosesTheRecordQuietly) {
  qb::testing::TempDir dir;
  // A plain file in the place of a parent directory makes creating the home fail whatever the
  // user's rights are, which permission bits would not do for root.
  qb::testing::write_file(dir / "file", "x");
  EXPECT_NO_THROW(llm::append_usage_record(dir / "file" / "home", "haiku", nullptr));
  llm::append_usage_record(dir / "home", "haiku", nullptr);
  std::string text = read_file(dir / "home" / "usage.jsonl");
  // Skips the part that changes with the clock: 7 characters of `{"at":"`, 20 of the time and 2 of
  // `",` make 29.
  EXPECT_EQ(text.substr(29), "\"model\":\"haiku\",\"usage\":null}\n");
}

class LlmHttpTest : public ::testing::Test {
 protected:
  // `base_suffix` goes straight after the server's address, so each test picks the path and the
  // stray slashes its base URL ends in. With a provider and a key set, `summary_llm` talks to the
  // fake server and not to Claude Code.
  settings::MemoryConfig config_for(const FakeLlm& server, std::string provider, std::string base_suffix) {
    settings::MemoryConfig c;
    c.llm_provider = std::move(provider);
    c.llm_model = "m-1";
    c.llm_api_key = "key-123";
    c.llm_base_url = server.url() + base_suffix;
    c.llm_timeout = 30s;
    return c;
  }
  static std::string header(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return "<none>";
  }
};

TEST_F(LlmHttpTest, OpenAiCompatibleRequestAndReply) {
  FakeLlm server(llm_route_script("/v1/chat/completions", {llm_openai_reply("hi")}));
  // The extra slashes must go before the path is added: `/v1///` and `/chat/completions` give
  // `/v1/chat/completions`.
  auto config = config_for(server, "groq", "/v1///");
  EXPECT_EQ(llm::summary_llm(config, "sys", "usr"), "hi");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/v1/chat/completions");
  EXPECT_EQ(header(requests[0], "authorization"), "Bearer key-123");
  EXPECT_EQ(header(requests[0], "User-Agent"), "quillbarrow-memory/0.1.0");
  // Both sides are parsed, so key order does not matter, but an extra or missing field would still
  // fail the test.
  EXPECT_EQ(nlohmann::json::parse(requests[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"model":"m-1","messages":[{"role":"system","content":"sys"},)"
                                  R"({"role":"user","content":"usr"}]})"));
}

TEST_F(LlmHttpTest, AnthropicRequestAndReply) {
  // The part in the middle has no text. It must be passed over, and the texts around it joined
  // without a separator, to give `ab`.
  FakeLlm server(llm_route_script(
      "/v1/messages", {reply(200, nlohmann::json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},)"
                                                        R"({"type":"text","text":"b"}]})"))}));
  // The base has no `/v1` here, unlike in the test above: for this provider the client adds it as
  // part of the path.
  auto config = config_for(server, "anthropic", "/");
  EXPECT_EQ(llm::summary_llm(config, "sys", "usr"), "ab");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/v1/messages");
  EXPECT_EQ(header(requests[0], "x-api-key"), "key-123");
  EXPECT_EQ(header(requests[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(requests[0], "authorization"), "<none>");
  EXPECT_EQ(nlohmann::json::parse(requests[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"model":"m-1","max_tokens":2000,"system":"sys",)"
                                  R"("messages":[{"role":"user","content":"usr"}]})"));
}

TEST_F(LlmHttpTest, RetryRule) {
  const auto ok = llm_openai_reply("fine");
  const auto no_text = reply(200, nlohmann::json::parse(R"({"choices":[]})"));
  struct Case {
    const char* name;
    std::vector<nlohmann::json> replies;
    // The prefix `summary llm: ` stands only on errors that are left after the second try; 401 and
    // 404 come through without it, after one request.
    std::string chain;  // empty: "fine" is the reply
    size_t requests;
  } cases[] = {
      {"401 at once", {raw_reply(401, "bad key"), ok}, "LLM: HTTP 401 Unauthorized: bad key", 1},
      {"404 at once", {raw_reply(404, "no model"), ok}, "LLM: HTTP 404 Not Found: no model", 1},
      {"429 retried", {raw_reply(429, "slow down"), ok}, "", 2},
      {"408 retried", {raw_reply(408, "late"), ok}, "", 2},
      {"no text retried", {no_text, ok}, "", 2},
      {"503 twice", {raw_reply(503, "down"), raw_reply(503, "still down")},
       "summary llm: LLM: HTTP 503 Service Unavailable: still down", 2},
      {"no text twice", {no_text}, "summary llm: LLM returned no text", 2},
      {"not json twice", {raw_reply(200, "<html>")}, "", 2},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that the replies start from the first and the requests are
    // counted from zero.
    FakeLlm server(llm_route_script("/chat/completions", c.replies));
    auto config = config_for(server, "openai", "");
    auto start = std::chrono::steady_clock::now();
    std::string chain = error_chain_of([&] { EXPECT_EQ(llm::summary_llm(config, "s", "u"), "fine"); });
    if (std::string_view(c.name) == "not json twice") {
      // Only the first 36 characters are fixed; what follows is the JSON parser's own wording.
      EXPECT_EQ(chain.substr(0, 36), "summary llm: LLM reply is not JSON: ") << chain;
    } else if (!c.chain.empty()) {
      EXPECT_EQ(chain, c.chain) << c.name;
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    if (c.requests == 2) {
      // Two requests mean a pause of at least 750ms between them. Only the lower bound is checked,
      // so a slow machine does not fail the test.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms) << c.name;
    }
  }
}

TEST_F(LlmHttpTest, UnreachableHugeAndKeyless) {
  settings::MemoryConfig config;
  config.llm_provider = "openai";
  config.llm_model = "m";
  config.llm_api_key = "k";
  config.llm_base_url = qb::testing::closed_port_url();
  config.llm_timeout = 5s;
  std::string chain = error_chain_of([&] { llm::summary_llm(config, "s", "u"); });
  // The 31 characters end with the first letter of the underlying cause, which shows that a cause
  // follows without fixing its wording.
  EXPECT_EQ(chain.substr(0, 31), "summary llm: LLM unreachable: e") << chain;

  // `50 << 20` is 52428800 bytes, well over the limit of 8 * 1024 * 1024 = 8388608.
  FakeLlm server(llm_route_script("/chat/completions", {raw_reply(200, std::string(50 << 20, 'a'))}));
  config.llm_base_url = server.url();
  EXPECT_EQ(error_chain_of([&] { llm::summary_llm(config, "s", "u"); }),
            "summary llm: LLM reply could not be read: the response body is larger than 8388608 bytes");

  // The base URL still points at the server with the huge reply, so the error about the key also
  // shows that it is checked before any reply is read.
  config.llm_api_key.reset();
  auto client = io::http_client(5s);
  EXPECT_EQ(error_of([&] { llm::openai_chat(client, config, "s", "u"); }), "LLM_API_KEY is not set");
  EXPECT_EQ(error_of([&] { llm::anthropic_messages(client, config, "s", "u"); }), "LLM_API_KEY is not set");
}

TEST(LlmBaseUrl, DefaultsAliasAndSlashes) {
  settings::MemoryConfig c;
  struct Case {
    std::string provider;
    std::optional<std::string> base;
    std::string url;
  } cases[] = {
      {"anthropic", std::nullopt, "https://api.anthropic.com"},
      {"gemini", std::nullopt, "https://generativelanguage.googleapis.com/v1beta/openai"},
      {"groq", std::nullopt, "https://api.groq.com/openai/v1"},
      {"openai", std::nullopt, "https://api.openai.com/v1"},
      {"other", "http://host.docker.internal:11434/v1//", "http://127.0.0.1:11434/v1"},
      {"other", "http://host.docker.internal/a/host.docker.internal", "http://127.0.0.1/a/127.0.0.1"},
  };
  // `c` is shared by the cases, so both fields are set each time; a base of `nullopt` clears the
  // one before and brings out the provider's default. The Docker host name is replaced wherever it
  // occurs, even in the path, as the last case shows.
  for (const Case& k : cases) {
    c.llm_provider = k.provider;
    c.llm_base_url = k.base;
    EXPECT_EQ(llm::llm_base_url(c), k.url) << k.provider;
  }
}

TEST(ParseLlmJson, ThinkingTrailingTextAndErrors) {
  // The object in the thinking is passed over, the nested braces are matched to find the end of
  // the real one, and the lone `{` after it does no harm.
  EXPECT_EQ(llm::parse_llm_json("<think>maybe {\"x\": 1}</think> Here: {\"a\": [1, {\"b\": 2}]} and more {"),
            nlohmann::json::parse(R"({"a":[1,{"b":2}]})"));
  // A closing tag without an opening one still ends the thinking, so `{"a":1}` is dropped and
  // `{"b":2}` is the reply.
  EXPECT_EQ(llm::parse_llm_json("{\"a\":1}</think>{\"b\":2}"), nlohmann::json::parse(R"({"b":2})"));
  EXPECT_EQ(error_of([] { llm::parse_llm_json("<think>{\"a\":1}</think> no object"); }), "no JSON object in reply");
  EXPECT_EQ(error_of([] { llm::parse_llm_json("sure: {\"a\": tru}"); }), "bad JSON in reply");
  // The position of the mistake is not in the outer message checked above but in the cause beneath
  // it, so the whole chain is searched.
  EXPECT_NE(error_chain_of([] { llm::parse_llm_json("sure: {\"a\": tru}"); }).find("line 1 column"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::memory::test
