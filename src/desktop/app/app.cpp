#include "desktop/app/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "desktop/app/call_lanes.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/app/start_failure.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "platform/error.hpp"

namespace qb::desktop::app {

namespace {

// Detached threads keep running until the very end, so the process ends without running the
// destructors of static objects they may still use.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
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
  int status = shell->run([context, shell] {
    try {
      if (app_setup(*context) == SetupOutcome::leave) end_process(0);
    } catch (const std::exception& e) {
      const std::string error = chain_text(e);
      std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
      // Started from the desktop entry, nobody reads standard error: a window tells why.
      const StartFailure failure = start_failure(error);
      shell->show_failure(kStartFailureTitle, failure.reason, failure.advice);
      end_process(1);
    }
  });
  end_process(status);
}

}  // namespace qb::desktop::app
