#include "desktop/app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/data_dir.hpp"
#include "core/learn/skills.hpp"
#include "core/telemetry.hpp"
#include "core/webtest/app_sink.hpp"
#include "desktop/app/agent_memory.hpp"
#include "desktop/app/peer_endpoint.hpp"
#include "desktop/control_socket.hpp"
#include "desktop/launcher.hpp"
#include "desktop/microbrowser/microbrowser.hpp"
#include "desktop/schedule/runner.hpp"
#include "desktop/telemetry_sender.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/settings/config.hpp"
#include "memory/stack/stack.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "session/api/app_sessions.hpp"
#include "session/live/login_shell.hpp"

namespace qb::desktop::app {

namespace {

[[noreturn]] void failed_to_start(const std::exception& cause) {
  throw Error("Quillbarrow failed to start: " + chain_text(cause));
}


// The socket's answers and forwarding, over the values the set-up registered.
class DesktopControl final : public ControlHandlers {
 public:
  DesktopControl(std::shared_ptr<ShellServices> shell, std::shared_ptr<Notifier> notifier,
                 std::shared_ptr<remote::server::MicrobrowserHub> relay, microbrowser::MicrobrowserApp microbrowser)
      : shell_(std::move(shell)),
        notifier_(std::move(notifier)),
        relay_(std::move(relay)),
        microbrowser_(std::move(microbrowser)) {}

  void show_main_window() override { shell_->show_main_window(); }
  bool notifier_ready() override { return notifier_ != nullptr; }
  std::optional<std::string> notify_session(const std::string& session, const std::optional<std::string>& title,
                                            const std::string& message) override {
    return notifier_->notify_session(session, title, message);
  }
  Json run_remote_browser_request(const Json& message) override {
    return microbrowser::run_remote_browser_request(microbrowser_, message);
  }
  void open_in_microbrowser(const std::string& url) override { microbrowser::open_in_microbrowser(microbrowser_, url); }
  bool window_exists(std::string_view label) override { return shell_->window_exists(label); }
  void emit_to_windows(std::string_view event, const Json& payload) override { shell_->emit(event, payload); }
  void replay_event(const Json& event) override { relay_->record(event); }

 private:
  std::shared_ptr<ShellServices> shell_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<remote::server::MicrobrowserHub> relay_;
  microbrowser::MicrobrowserApp microbrowser_;
};

void open_session_manager(DesktopContext& context, const std::filesystem::path& data_dir) {
  auto notifier = std::make_shared<Notifier>(context.shell, context.session_events);
  auto shell = context.shell;
  auto events = context.session_events;
  std::weak_ptr<Notifier> weak_notifier = notifier;
  auto sink = [shell, events, weak_notifier](const session::SessionEvent& event) {
    if (auto n = weak_notifier.lock()) n->on_session_event(event);
    try {
      shell->emit("session", session::serialize_session_event(event));
    } catch (const std::exception&) {
      // The windows may be gone; the paired devices still get the event.
    }
    events.send(event);
  };
  auto manager = session::api::load_app_sessions(data_dir, sink);
  // The keep-awake holder exists from now on; it holds the computer awake only once the
  // paired-device watch sets the busy flag (and the keep_awake setting is on).
  session::live::start_keep_awake(manager);
  notifier->set_sessions(manager);
  context.notifier = notifier;
  context.manager = manager;
  session::Theme theme;
  {
    auto lock = session::live::lock_registry(manager);
    theme = manager->registry.settings.theme;
  }
  context.shell->apply_theme(theme);
}

}  // namespace

void spawn_or_abort(async::ThreadGroup& threads, std::function<void()> body) {
  try {
    threads.spawn(std::move(body));
  } catch (const Error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void on_tray_menu(ShellServices& shell, std::string_view id) {
  if (id == kTrayOpen) shell.show_main_window();
  else if (id == kTrayQuit) shell.exit(0);
}

void install_testing_skills() {
  try {
    auto settings = memory::settings::load_memory_config();
    if (settings.features_off & memory::settings::feature_bit(memory::settings::AgentFeature::web_tests)) return;
  } catch (const std::exception&) {
    // Settings that cannot be read count as the feature being on.
  }
  std::filesystem::path home;
  try {
    home = core::learn::home_dir_env();
  } catch (const std::exception&) {
    return;
  }
  auto report = core::learn::install_built_in_skills(home, false);
  for (const auto& error : report.errors)
    std::fprintf(stderr, "couldn't install the testing skills: %s\n", error.chain_text().c_str());
}

void start_memory_stack() {
  memory::settings::MemoryConfig settings;
  try {
    settings = memory::settings::load_memory_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory stack: %s\n", chain_text(e).c_str());
    return;
  }
  if (settings.features_off & memory::settings::feature_bit(memory::settings::AgentFeature::memory_graph)) return;
  try {
    memory::stack::stack_up(settings);
  } catch (const std::exception& e) {
    std::string text = chain_text(e);
    memory::io::memory_log(settings, "stack up: " + text);
    std::fprintf(stderr, "memory stack: %s\n", text.c_str());
  }
}

void start_control_socket(DesktopContext& context, const std::filesystem::path& socket_path) {
  UniqueFd listener = bind_control_socket(socket_path);
  auto handlers = std::make_shared<DesktopControl>(context.shell, context.notifier, context.relay,
                                                   microbrowser::microbrowser_app(context));
  context.control = std::make_unique<ControlServer>(*context.runtime, std::move(listener), std::move(handlers));
}

SetupOutcome setup_before_window(DesktopContext& context) {
  // The data folder.
  std::filesystem::path data_dir;
  try {
    data_dir = core::data_dir();
  } catch (const std::exception& e) {
    failed_to_start(e);
  }

  // The app lock: one running copy per data folder.
  auto lock = take_app_lock(data_dir);
  if (std::holds_alternative<LockBusy>(lock)) {
    if (!has_background_flag(context.args)) {
      try {
        signal_running_instance(core::webtest::app_socket_path());
      } catch (const std::exception&) {
        // No socket path (no data folder): nothing to show; this copy leaves either way.
      }
    }
    return SetupOutcome::leave;
  }
  if (auto* failed = std::get_if<LockFailed>(&lock)) {
    std::fprintf(stderr, "couldn't take the app lock: %s\n", failed->error.c_str());
  } else {
    context.app_lock.emplace(std::move(std::get<LockHeld>(lock)));
    core::migrate_legacy_db(data_dir);
  }

  // The agents' search path asks the user's login shell (up to seconds with a heavy profile), on a
  // thread of its own so that no user of it waits for it. The agents' instructions need it only
  // for a launcher that is no absolute path: then the probe starts now, to be ready by then;
  // otherwise it waits until the main window has shown its page, as its shells would take the CPU
  // from the first frame. A copy that found the lock busy never gets here.
  auto probe_login_path = [threads = context.threads.get()] {
    spawn_or_abort(*threads, [] { session::live::login_path(); });
  };
  if (!std::filesystem::path(launcher_path()).is_absolute())
    probe_login_path();
  else
    context.shell->after_main_page(probe_login_path);

  // The browser slot, empty until a browser opens; at exit the browser closes with the app.
  context.browser_slot = std::make_shared<core::webtest::BrowserSlot>();
  context.shell->set_run_event_handler([&context](RunEvent& event) {
    microbrowser::handle_run_event(microbrowser::microbrowser_app(context), event);
  });

  // The application state: a damaged config or a store of a newer build stops the start here,
  // before any window of the app's has shown.
  try {
    context.state = AppState::open();
  } catch (const std::exception& e) {
    failed_to_start(e);
  }

  // The session manager and the notifier (their errors stop the start as they are); the theme
  // the window shows in.
  open_session_manager(context, data_dir);

  // The microbrowser event relay and the remote-browser registry; a browser left by an earlier
  // run is ended; the control socket, which a second copy hands over to.
  context.relay = remote::server::new_microbrowser_hub();
  context.browsers = std::make_shared<remote::browsers::BrowserRegistry>();
  microbrowser::start_leftover_cleanup(microbrowser::microbrowser_app(context));
  try {
    start_control_socket(context, core::webtest::app_socket_path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "microbrowser is off: %s\n", chain_text(e).c_str());
  }

  // The main window shows unless started at login.
  if (!has_background_flag(context.args)) context.shell->show_main_window();
  return SetupOutcome::running;
}

std::vector<std::function<void()>> setup_after_window(DesktopContext& context, bool start_endpoint) {
  std::vector<std::function<void()>> steps;
  // The testing skills, beside the rest; the qb command beside a former `wm` link in ~/.local/bin.
  steps.emplace_back([&context] {
    spawn_or_abort(*context.threads, install_testing_skills);
    if (const char* home = std::getenv("HOME")) link_qb_at_start(launcher_path, home);
  });
  // The tray.
  steps.emplace_back([&context] {
    auto shell = context.shell;
    context.shell->build_tray([shell](std::string_view id) { on_tray_menu(*shell, id); });
  });
  // What the coding agents get of the memory, renewed when the switches change; the upkeep.
  steps.emplace_back([&context] { apply_agent_instructions(*context.manager); });
  steps.emplace_back([&context] {
    apply_memory_to_sessions(*context.manager);
    start_feature_watcher(*context.manager);
    start_upkeep_thread(*context.manager);
  });
  // Usage counting: this start, then the sender of the outbox; the schedule runner.
  steps.emplace_back([&context] {
    core::track_event(core::TelemetryEvent::app_opened());
    start_telemetry_sender(context.runtime);
    schedule::start_schedule_runner(*context.manager);
  });
  // The peer endpoint, beside the rest; the context lives as long as the app.
  if (start_endpoint)
    steps.emplace_back([&context] { spawn_or_abort(*context.threads, [&context] { start_peer_endpoint(context); }); });
  return steps;
}

SetupOutcome app_setup(DesktopContext& context, bool start_endpoint) {
  if (setup_before_window(context) == SetupOutcome::leave) return SetupOutcome::leave;
  for (auto& step : setup_after_window(context, start_endpoint)) step();
  return SetupOutcome::running;
}

}  // namespace qb::desktop::app
