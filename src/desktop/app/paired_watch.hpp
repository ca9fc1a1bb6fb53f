// The paired-device watch as the desktop app runs it: the busy flag it sets is the session
// runtime's keep-awake flag, the start at login it keeps in step is the shell's autostart entry,
// and the user's say in that is the session setting open_at_login.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/context.hpp"
#include "sync/watch.hpp"

namespace qb::desktop::app {

// The shell's login start entry: `name`.desktop in the autostart folder, running `executable`
// with "--background".
class ShellStartAtLogin : public sync::StartAtLogin {
 public:
  ShellStartAtLogin(std::string name, std::filesystem::path executable)
      : name_(std::move(name)), executable_(std::move(executable)) {}
  // The app's own entry: the shell's product name and this program.
  static std::shared_ptr<ShellStartAtLogin> for_this_app();

  bool is_enabled() override;
  void enable() override;
  void disable() override;

 private:
  std::string name_;
  std::filesystem::path executable_;
};

// Starts the watch over the endpoint's device list on the app's runtime, not awaited: a pass at
// once, then one every `interval`, until the runtime ends. It holds the sessions weakly; once
// they are gone the flag has nobody to reach and start at login is not wanted.
void start_paired_device_watch(DesktopContext& context, std::shared_ptr<sync::Inner> inner,
                               std::shared_ptr<sync::StartAtLogin> login,
                               std::chrono::steady_clock::duration interval = sync::kWatchInterval);

}  // namespace qb::desktop::app
