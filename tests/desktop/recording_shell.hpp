// A window shell that records what the app asks of it, for tests that run the desktop app's
// logic without a display.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell_services.hpp"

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
  void exit(int status) override { record([&] { exits.push_back(status); }); }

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
