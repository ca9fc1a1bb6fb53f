// A window shell that records what the app asks of it, for tests that run the desktop app's
// logic without a display.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell_services.hpp"
#include "platform/error.hpp"

namespace qb::desktop::fakes {

class RecordingShell final : public ShellServices {
 public:
  struct Emitted {
    std::string event;
    Json payload;
  };

  void show_main_window() override { record([&] { ++shows; }); }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    for (const auto& w : windows)
      if (w == label) return true;
    return false;
  }
  bool main_window_focused() override {
    std::lock_guard lock(mutex);
    return focused;
  }
  void emit(std::string_view event, const Json& payload) override {
    record([&] { emitted.push_back({std::string(event), payload}); });
  }
  void show_notification(const std::string& title, const std::string& body) override {
    record([&] { toasts.emplace_back(title, body); });
  }
  void apply_theme(session::Theme theme) override { record([&] { themes.push_back(theme); }); }
  void build_tray(std::function<void(std::string_view)> on_menu) override {
    record([&] { tray_handler = std::move(on_menu); });
  }
  void exit(int status) override {
    if (run_handler) {
      RunEvent event{RunEvent::Kind::exit, "", false};
      run_handler(event);
    }
    record([&] { exits.push_back(status); });
  }
  // Window operations go to `window_ops` as "show {label}", "hide …", "destroy …", "open …".
  void show_window(std::string_view label) override {
    record([&] { window_ops.push_back("show " + std::string(label)); });
  }
  void hide_window(std::string_view label) override {
    record([&] { window_ops.push_back("hide " + std::string(label)); });
  }
  void destroy_window(std::string_view label) override {
    record([&] {
      window_ops.push_back("destroy " + std::string(label));
      std::erase(windows, std::string(label));
    });
  }
  void open_window(const WindowRequest& window) override {
    std::lock_guard lock(mutex);
    if (!open_error.empty()) throw Error(open_error);
    window_ops.push_back("open " + window.label);
    opened.push_back(window);
    windows.push_back(window.label);
    changed.notify_all();
  }
  void set_run_event_handler(std::function<void(RunEvent&)> handler) override { run_handler = std::move(handler); }
  // The page counts as loaded: the work runs at once.
  void after_main_page(std::function<void()> work) override { work(); }
  // A close request as the window system makes it: whether the window closes.
  bool request_close(const std::string& label) {
    RunEvent event{RunEvent::Kind::close_requested, label, false};
    if (run_handler) run_handler(event);
    if (!event.prevent_close) record([&] { std::erase(windows, label); });
    return !event.prevent_close;
  }

  // Waits up to two seconds for `done` to hold (under the lock).
  template <typename Done>
  bool wait_for(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(2), done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> windows{"main"};
  bool focused = false;
  int shows = 0;
  std::vector<Emitted> emitted;
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<session::Theme> themes;
  std::function<void(std::string_view)> tray_handler;
  std::vector<int> exits;
  std::vector<std::string> window_ops;
  std::vector<WindowRequest> opened;
  std::string open_error;  // when set, open_window throws it
  std::function<void(RunEvent&)> run_handler;

 private:
  template <typename F>
  void record(F body) {
    {
      std::lock_guard lock(mutex);
      body();
    }
    changed.notify_all();
  }
};

}  // namespace qb::desktop::fakes
