#include "desktop/app/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/webtest/browser_launch.hpp"
#include "desktop/app/call_lanes.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/app/start_failure.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"

namespace qb::desktop::app {

namespace {

// How long the app's own parts get to stop once its loop has ended, and each of its thread
// groups to join.
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::seconds kJoinLimit{5};

// Threads that are not the app's own keep running until the very end (GTK's and WebKit's, and
// those of the process's group, such as a reader blocked on a pipe), so the process ends without
// running the destructors of static objects they may still use.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Stops the context in order once the loop has ended (the exit event has closed the microbrowser
// and saved the sessions by then), then ends the process with `status`: live.sock, which starts
// work on the others; the context's own threads; then the runtime's pools. It runs on a thread of
// its own and is waited for at most kStopLimit: a part that does not stop by then (a control
// message still waiting for a remote browser, a thread blocked on a program) is left to the
// process's end rather than holding the exit for ever. A browser the app started that still runs
// after that (its close took longer than the exit event waits) is ended all the same. The
// sessions' programs and their readers are left to the process's end too: the programs end as
// their terminals close with it, and a session stopped here would be saved as ended, where the
// next start must find it as it was.
[[noreturn]] void stop_and_end(const std::shared_ptr<DesktopContext>& context, int status) {
  async::ThreadGroup stopping;
  try {
    stopping.spawn([context] {
      context->control.reset();
      if (!context->threads->join_all(kJoinLimit))
        std::fprintf(stderr, "the app's own threads did not end within %lld s\n",
                     static_cast<long long>(kJoinLimit.count()));
      context->runtime->shutdown();
    });
  } catch (const Error& e) {
    std::fprintf(stderr, "stopping the app: %s\n", e.message().c_str());
  }
  if (!stopping.join_all(kStopLimit))
    std::fprintf(stderr, "the app did not stop within %lld s\n", static_cast<long long>(kStopLimit.count()));
  core::webtest::end_launched_browsers();
  end_process(status);
}

// Builds the shell's context on a thread of its own with an 8 MiB stack, as deep constant tables
// need. A failure there ends the process with status 101.
shell::AppContext build_app_context() {
  struct Job {
    std::optional<shell::AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->context = shell::generated_app_context(shell::embedded_asset_table());
        } catch (const std::exception& e) {
          job->error = chain_text(e);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n", job.error.c_str());
    end_process(101);
  }
  return std::move(*job.context);
}

// A start that failed: standard error, and a window that tells why, as a start from the desktop
// entry has nobody reading standard error; then the process ends with status 1.
[[noreturn]] void fail_start(shell::GtkShell& shell, const std::exception& e) {
  const std::string error = chain_text(e);
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  const StartFailure failure = start_failure(error);
  shell.show_failure(kStartFailureTitle, failure.reason, failure.advice);
  end_process(1);
}

using Steps = std::vector<std::function<void()>>;

// Runs the steps from `next` on, one per idle turn of the UI loop, so that the windows draw and
// the web processes get their answers between them; then lets the pages' calls through.
void run_in_idle_turns(const std::shared_ptr<shell::GtkShell>& shell, std::shared_ptr<Steps> steps, std::size_t next) {
  if (next == steps->size()) return shell->start_ended();
  shell->when_idle([shell, steps, next] {
    try {
      (*steps)[next]();
    } catch (const std::exception& e) {
      fail_start(*shell, e);
    }
    run_in_idle_turns(shell, steps, next + 1);
  });
}

}  // namespace

int run_desktop_app(const std::vector<std::string>& args) {
  shell::AppContext app_context = build_app_context();
  std::vector<shell::WindowSettings> windows = app_context.settings.windows;
  std::shared_ptr<shell::GtkShell> shell;
  try {
    bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();
    shell = shell::GtkShell::open(std::move(app_context), automation);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building Quillbarrow: %s\n", chain_text(e).c_str());
    end_process(1);
  }
  for (const auto& window : windows)
    if (window.create) shell->create_window(shell::window_spec(window));
  auto context = std::make_shared<DesktopContext>(shell, args);
  auto lanes = std::make_shared<CallLanes>(*context->runtime);
  shell->set_command_handler(
      [context](const std::string& name, const Json& args) { return run_desktop_command(*context, name, args); },
      [lanes](const shell::PageCall& call) { return lanes->executor(command_lane(call.key, call.args)); });
  // What the main window waits for runs first; the rest once the main page has shown its first
  // frame, or at once when started at login (the window stays hidden). The pages' calls wait for
  // the whole start, so that none is answered from half of it.
  int status = shell->run([context, shell] {
    try {
      if (setup_before_window(*context) == SetupOutcome::leave) end_process(0);
    } catch (const std::exception& e) {
      fail_start(*shell, e);
    }
    auto rest = std::make_shared<Steps>(setup_after_window(*context));
    auto run_rest = [shell, rest] { run_in_idle_turns(shell, rest, 0); };
    if (has_background_flag(context->args))
      run_rest();
    else
      shell->after_main_page(run_rest);
  });
  stop_and_end(context, status);
}

}  // namespace qb::desktop::app
