// Facts about this computer's Chrome, and the clean-up of chromedrivers and test browsers that
// earlier runs left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core::webtest {

// The version that the first of google-chrome, google-chrome-stable, chromium, chromium-browser
// to answer "--version" prints. "Google Chrome not found; install it or set test.webdriver_url to
// a running WebDriver server" when none does.
std::string find_chrome_version();
// The platform of Chrome-for-Testing downloads: "linux64".
std::string chrome_platform();

// The first folder of `folders` (split at ":") holding an executable regular file `name`; a name
// with a "/" is tested as a path by itself.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view folders);
// find_program over PATH; nothing when PATH is unset.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The environment mark of the chromedrivers this program starts. Its value names the program
// that started it, "{pid}:{start time}", so a later clean-up can tell whether it still runs.
inline constexpr std::string_view kDriverMarkName = "QUILLBARROW_CHROMEDRIVER";
std::string driver_mark_of(pid_t program);

struct OrphanProcess {
  pid_t pid = 0;
  std::string command_line;  // arguments joined by single blanks
};

// This user's chromedrivers whose starting program has ended, and browsers (no "--type=") whose
// parent is no chromedriver nor a process of the same command line, in pid order.
std::vector<OrphanProcess> list_orphan_processes();

// Ends the orphans of earlier runs: browsers of the test profile, browsers a chromedriver started
// with a temporary profile, and chromedrivers of ours (drivers folder or environment mark),
// which are first asked to shut down on their --port; then removes the launch folders their
// owners left (remove_stale_launch_folders). Never fails.
void kill_stale_browsers();

// SIGKILL to the process and every descendant, found through the parents in /proc, and to the
// other processes of the group it leads.
void kill_process_tree(pid_t pid);
// kill_process_tree, then waits up to `limit` until each of those processes has ended (an
// unreaped child counts as ended). Never fails.
void end_process_group(pid_t leader, std::chrono::milliseconds limit);
// Whether the program named by its process id and start time (clock ticks after boot) has ended.
bool program_ended(pid_t pid, unsigned long long start_time);

// Removes the launch folders (browser_launch.hpp) in the temporary folder whose owning program
// has ended: this user's folders of that naming only, never a link. Never fails.
void remove_stale_launch_folders();

}  // namespace qb::core::webtest
