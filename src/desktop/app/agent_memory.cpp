/*
 * Works out from the memory settings what coding agents are given and told, and hands it to the
 * session manager. The callbacks load the settings again when they run, so they follow a changed
 * switch by themselves. The launch arguments and the instruction text are fixed once handed over,
 * so a watcher thread polls the switches and applies both again after a change. A second thread
 * runs the ledger's upkeep. Where settings or the ledger cannot be loaded, the code falls back,
 * skips the step or tries again later.
 */
#include "desktop/app/agent_memory.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/webtest/browser_recorder.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/launcher.hpp"
#include "memory/hooks/handlers.hpp"
#include "memory/hooks/spawn.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/maintain/upkeep.hpp"
#include "memory/recall/digest.hpp"
#include "memory/settings/config.hpp"
#include "memory/stack/claude_files.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/antigravity.hpp"
#include "session/live/login_shell.hpp"

namespace qb::desktop::app {

namespace {

namespace settings = memory::settings;
namespace fs = std::filesystem;

constexpr auto kWatchInterval = std::chrono::seconds(3);
constexpr auto kUpkeepInterval = std::chrono::seconds(3600);
constexpr std::string_view kFallbackRecording = "~/.quillbarrow/browser-recording.side";

// What agents are told about notifying the user; `qb` is how they call this program.
std::string notification_paragraph(const std::string& qb) {
  return std::string(
      "Notifications: only when the user asks to be told about something (\"tell me when it's "
      "done\"), run `") +
         qb +
      " notify \"<one or two sentences>\"` at that moment; it shows on this computer's desktop "
      "and reaches their paired phone. Never use it otherwise: questions and permission "
      "prompts notify them by themselves.";
}

// What agents are told about web and phone tests; `recording` is the microbrowser's recording.
std::string testing_paragraph(const std::string& qb, const std::string& recording) {
  return std::string(
      "Quillbarrow testing: web and phone integration tests are Selenium IDE .side files "
      "(JSON, \"version\": \"2.0\", with \"url\" and \"tests\": [{\"name\", \"commands\": [{\"command\", "
      "\"target\", \"value\"}]}]) under tests/quillbarrow/ in the project, run with `") +
         qb +
      " test --side <file> --no-visual --no-reflect` (--test <name> runs one test; `" +
         qb +
      " runs` lists past runs). For any test work, use the Quillbarrow skills: qb-spec-testing "
      "(this workflow), qb-web-testing, qb-selenium-testing (every command and locator) and "
      "qb-appium-testing (Android and iOS). How to work: first write the manual test cases "
      "(numbered steps with the expected result) in a .md file next to the .side file, then "
      "run each step on its own against the target and check it, and only then add the checked "
      "steps to the .side file. Never write a whole .side file in one go. Where it runs "
      "(--target): --target microbrowser runs it in the Quillbarrow microbrowser, the browser "
      "the user watches live and can take over (opened on the test's site if it isn't open; if "
      "they are already on a page there, it runs from that page); use it for web tests unless "
      "told otherwise. --target headless (the default) is a fresh headless browser (--headed "
      "shows it, --mobile is a phone-sized screen). Phones go through Appium (`--target "
      "android|ios`; see qb-appium-testing). What the user did by hand in the microbrowser is "
      "recorded as a .side file at " +
         recording +
      "; read it when they refer to what they just did or ask to turn it into a test. Asserts "
      "take the element in target and the expected text in value, except "
      "assertTitle/verifyTitle (title in target). Read the page or the app's element tree "
      "first (curl the page; GET <appium>/session/<id>/source) so locators are real, not "
      "guessed. When a run fails, read the failing step's error, fix the test or the app, and "
      "run it again.";
}

// The settings of this moment, or `fallback` when they cannot be loaded.
settings::MemoryConfig settings_or(const settings::MemoryConfig& fallback) {
  try {
    return settings::load_memory_config();
  } catch (const std::exception&) {
    return fallback;
  }
}

// The mask records what is off, so an empty mask means everything is on. With a feature bit of 4,
// a mask of 5 gives off and a mask of 3 gives on.
bool switched_on(const settings::MemoryConfig& config, settings::AgentFeature feature) {
  return !(config.features_off & settings::feature_bit(feature));
}

// Checks the switch before opening the ledger, so recall that is off costs no ledger access. An
// exception on the way counts as having no learnings, so a ledger that cannot be read does not
// fail the prompt.
std::optional<std::string> recall_with(const settings::MemoryConfig& config, const std::string& folder,
                                       const std::string& prompt) {
  if (!switched_on(config, settings::AgentFeature::prompt_recall)) return std::nullopt;
  try {
    auto ledger = memory::ledger::open_ledger(settings::ledger_path(config));
    std::string project = memory::ledger::project_of_dir(folder);
    auto digest = memory::recall::recall_digest_for(config, ledger, project, prompt, "task", {});
    // A digest of white space alone counts as empty; otherwise the text is returned untrimmed.
    if (trim_white_space(digest.text).empty()) return std::nullopt;
    return digest.text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string agents_qb_path(const std::string& launcher, const std::function<std::string()>& search_path) {
  // An absolute launcher such as /opt/qb/qb returns here, before search_path is called; a bare qb
  // goes on to the lookup.
  if (fs::path(launcher).is_absolute()) return launcher;
  if (auto found = session::live::find_program("qb", search_path())) return found->string();
  return launcher;
}

void on_session_end(const settings::MemoryConfig& fallback, const std::string& qb, const std::string& session,
                    const std::string& folder) {
  // Settings are read again because the hook may run long after it was made; `qb` stays the path
  // resolved back then.
  settings::MemoryConfig config = settings_or(fallback);
  try {
    memory::hooks::queue_session_for_writeback(config, session, std::nullopt, folder);
  } catch (const std::exception&) {
    return;
  }
  memory::hooks::spawn_worker(config, qb, memory::hooks::WorkerPhase::end);
}

// The two halves fail separately: trouble with the token settings is reported and the memory part
// still runs, with settings loaded anew. A failure in the second half returns before the context
// is handed over, and skips the Antigravity step as well.
void apply_memory_to_sessions(const session::live::SessionManager& manager) {
  try {
    auto config = settings::load_memory_config();
    auto token_file = memory::stack::write_token_settings(config);
    std::vector<std::string> args;
    if (token_file) args = {"--settings", token_file->string()};
    session::live::set_claude_extra_args(manager, std::move(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "token settings not written: %s\n", chain_text(e).c_str());
  }

  settings::MemoryConfig config;
  memory::stack::ClaudeLaunch launch;
  std::string qb;
  try {
    config = settings::load_memory_config();
    qb = agents_qb_path(launcher_path(), [] { return session::live::login_path(); });
    launch = memory::stack::write_claude_files(config, qb);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "learning memory is off: %s\n", chain_text(e).c_str());
    return;
  }

  session::live::AgentContext record;
  record.claude_args = std::move(launch.args);
  record.instructions = std::move(launch.instructions);
  record.mcp_servers = {session::live::McpServer{"quillbarrow", qb, {"mcp"}}};
  // The callbacks outlive this function's locals, so they hold their own copies of the settings
  // and the path.
  record.session_end_hook = [config, qb](const std::string& session, const std::string& folder) {
    on_session_end(config, qb, session, folder);
  };
  // Loads the settings per prompt, so the recall switch takes effect at the next prompt without
  // waiting for the watcher; the captured copy serves when loading fails.
  record.prompt_hook = [config](const std::string& folder, const std::string& prompt) {
    return recall_with(settings_or(config), folder, prompt);
  };
  session::live::set_agent_context(manager, std::move(record));

  if (auto dir = session::agents::antigravity_config_dir(); dir && dir->has_parent_path()) {
    std::error_code ec;
    if (fs::is_directory(dir->parent_path(), ec)) session::agents::prepare_antigravity(manager);
  }
}

std::string agent_instructions_text() {
  bool with_tests = true;
  try {
    with_tests = switched_on(settings::load_memory_config(), settings::AgentFeature::web_tests);
  } catch (const std::exception&) {
    // Settings that cannot be read count as the switch being on.
  }
  std::string qb = launcher_path();
  std::string notification = notification_paragraph(qb);
  if (!with_tests) return notification;
  std::string recording;
  try {
    recording = core::webtest::recording_file_path().string();
  } catch (const std::exception&) {
    recording = std::string(kFallbackRecording);
  }
  return testing_paragraph(qb, recording) + "\n\n" + notification;
}

void apply_agent_instructions(const session::live::SessionManager& manager) {
  // Built before the lock is taken, so loading the settings does not hold up others who need the
  // registry.
  std::string text = agent_instructions_text();
  auto lock = session::live::lock_registry(manager);
  manager->registry.instructions_text = std::move(text);
}

std::optional<std::string> recall_for_prompt(const std::string& folder, const std::string& prompt) {
  settings::MemoryConfig config;
  try {
    config = settings::load_memory_config();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return recall_with(config, folder, prompt);
}

void start_feature_watcher(const session::live::SessionManager& manager) {
  // The switches as they are now, read before the thread starts: a change made once this returns
  // is never taken for the starting state.
  std::optional<uint16_t> known;
  try {
    known = settings::load_memory_config().features_off;
  } catch (const std::exception&) {
    // Unknown at the start: the first switches read are applied.
  }
  // The watcher keeps the sessions weakly: it ends once they are shut down or gone.
  spawn_or_abort(manager->threads, [weak = manager.weak(), stop = manager->stop, known]() mutable {
    for (;;) {
      // Waiting comes first, so the first comparison happens 3 s after the start; a true result
      // ends the thread.
      if (stop->wait_for(kWatchInterval)) return;
      // The strong reference lasts for one round only. None is held during the wait, so this
      // thread does not keep the sessions alive between rounds.
      auto state = weak.lock();
      if (!state || state->stop->stopped()) return;
      uint16_t now_off;
      try {
        now_off = settings::load_memory_config().features_off;
      } catch (const std::exception&) {
        // `known` is left as it was, so a change missed now is still seen at the next successful
        // load.
        continue;
      }
      // Only the switch mask is compared. With 0 known and 2 read, both parts are applied and 2 is
      // remembered; the next round reads 2 and does nothing. An unset `known` goes through to
      // applying, even for a mask of 0.
      if (known && *known == now_off) continue;
      session::live::SessionManager manager(state);
      apply_memory_to_sessions(manager);
      apply_agent_instructions(manager);
      // Takes the value read before applying: a switch changed in the meantime differs from it at
      // the next round and is applied then.
      known = now_off;
    }
  });
}

void start_upkeep_thread(const session::live::SessionManager& manager) {
  spawn_or_abort(manager->threads, [stop = manager->stop] {
    for (;;) {
      if (stop->wait_for(kUpkeepInterval)) return;
      settings::MemoryConfig config;
      // Opened anew in each round and let go at its end, so a changed ledger path is picked up.
      // The optional lets it be opened inside the try and used after it.
      std::optional<memory::ledger::Ledger> ledger;
      try {
        config = settings::load_memory_config();
        ledger.emplace(memory::ledger::open_ledger(settings::ledger_path(config)));
      } catch (const std::exception&) {
        // Without settings or a ledger the round is dropped in silence and tried again an hour
        // later.
        continue;
      }
      try {
        memory::maintain::run_upkeep(*ledger);
      } catch (const std::exception& e) {
        memory::io::memory_log(config, "upkeep: " + chain_text(e));
      }
    }
  });
}

}  // namespace qb::desktop::app
