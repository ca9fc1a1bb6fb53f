// What a chromedriver this program starts, and the browser it starts, run in: a folder of their
// own in the temporary folder, which goes with them, and a search path on which every program
// that hands a URL to another program refuses, so that no page of a test reaches the desktop's
// mail client or URL handlers. Also the browsers of this process still running, which a
// termination signal ends before the process goes.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/fs/private_folder.hpp"
#include "platform/proc/spawn.hpp"

namespace qb::core::webtest {

// "qb-browser-{pid}-{start time}-XXXXXX": the owning program by process id and start time, so a
// later run can tell whether it still runs (remove_stale_launch_folders).
inline constexpr std::string_view kLaunchFolderPrefix = "qb-browser";

// The programs through which Chrome on Linux asks for a scheme's handler and hands it a URL.
inline constexpr std::array<std::string_view, 4> kUrlOpeners = {"xdg-open", "xdg-email", "xdg-settings",
                                                                "xdg-mime"};

class LaunchFolder {
 public:
  // Makes the folder (0700) with "tmp" (the browser's temporary folder: the profile chromedriver
  // makes and the singleton socket Chrome keeps beside it) and "bin" (each of kUrlOpeners, a
  // link to a script that fails at once). Errors: the file system's.
  LaunchFolder();
  // Removes the folder with everything in it, and the record of the process it holds.
  ~LaunchFolder();
  LaunchFolder(const LaunchFolder&) = delete;
  LaunchFolder& operator=(const LaunchFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  // TMPDIR in the folder and PATH with "bin" first.
  EnvChanges environment() const;
  // The process group started in the folder (a chromedriver leading its own group): ended with
  // the folder's removal by end_launched_browsers.
  void hold(pid_t group);

 private:
  PrivateTempFolder folder_;
  pid_t group_ = 0;
};

// Kills the process group of every launch folder this process holds, waits for its processes
// to end (5 s at most) and removes the folders. Never fails. For a process that must end now.
void end_launched_browsers();

// From the first call on, SIGTERM and SIGINT end the launched browsers, then the process as the
// signal would have ended it. Later calls do nothing. Throws when the signal watcher cannot be
// set up.
void end_launched_browsers_on_signals();

}  // namespace qb::core::webtest
