// The desktop app's claim on its data folder: one running copy per folder holds app.lock, a
// second start either leaves quietly (login start) or asks the running copy, over its control
// socket, to bring its window forward.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fs/files.hpp"

namespace qb::desktop {

struct LockHeld {
  LockFile file;  // kept until the process ends; the kernel lets the lock go then
};
struct LockBusy {};
struct LockFailed {
  std::string error;  // the system's message
};
using AppLockOutcome = std::variant<LockHeld, LockBusy, LockFailed>;

// Makes the data folder (with its parents) and takes app.lock in it without waiting. The file is
// opened close-on-exec, so children the app starts never keep the lock alive.
AppLockOutcome take_app_lock(const std::filesystem::path& data_dir);

// True when one argument (program name included) is exactly "--background".
bool has_background_flag(const std::vector<std::string>& args);

// Connects to the control socket at `socket_path` and writes {"type":"show"} and "\n"; reads
// nothing back. Every failure is ignored.
void signal_running_instance(const std::filesystem::path& socket_path);

}  // namespace qb::desktop
