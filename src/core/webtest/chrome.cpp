#include "core/webtest/chrome.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/webtest/browser_launch.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/net/http_client.hpp"
#include "platform/proc/bounded_run.hpp"
#include "platform/proc/proc_stat.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

struct ProcRow {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  unsigned long long start_time = 0;
  std::vector<std::string> args;
  std::string command_line;
};

// A file of /proc read whole, `path` taken from `dir`; empty when it cannot be read (its
// process has ended, say).
std::string read_proc_file(const char* path, int dir = AT_FDCWD) {
  std::string out;
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  read_all(fd, out);  // a read that fails ends the text there
  ::close(fd);
  return out;
}

std::string read_proc_file(const fs::path& path) { return read_proc_file(path.c_str()); }

struct ProcStat {
  pid_t ppid = 0;
  pid_t group = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
  bool kernel_thread = false;
  bool zombie = false;  // ended, not yet reaped
};

// The stat file `dir`/`path`, as read_proc_file takes them: the state is its 3rd field, ppid the
// 4th, pgrp the 5th, flags the 9th and starttime the 22nd.
std::optional<ProcStat> stat_of(const char* path, int dir = AT_FDCWD) {
  const std::string stat = read_proc_file(path, dir);
  const std::optional<ProcStatLine> line = split_proc_stat(stat);
  if (!line || line->fields.size() < 20) return std::nullopt;
  auto number = [&](size_t field, auto& out) {
    const std::string_view text = line->fields[field - 3];
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  ProcStat out;
  unsigned long flags = 0;
  if (!number(4, out.ppid) || !number(5, out.group) || !number(9, flags) || !number(22, out.start_time))
    return std::nullopt;
  out.zombie = line->fields[0] == "Z";
  constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
  out.kernel_thread = (flags & kKernelThread) != 0;
  return out;
}

std::optional<ProcStat> stat_of(pid_t pid) { return stat_of(("/proc/" + std::to_string(pid) + "/stat").c_str()); }

// This user's processes, the calling one left out. Files are read relative to /proc and only of
// processes the user owns; a kernel thread's command line is empty, so it is not read.
std::vector<ProcRow> own_processes() {
  std::vector<ProcRow> rows;
  DIR* proc = ::opendir("/proc");
  if (!proc) return rows;
  const int proc_fd = ::dirfd(proc);
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    struct stat st{};
    if (::fstatat(proc_fd, entry->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
    const std::string dir(name);
    auto stat = stat_of((dir + "/stat").c_str(), proc_fd);
    if (!stat) continue;
    ProcRow row{pid, stat->ppid, stat->group, stat->start_time, {}, {}};
    if (!stat->kernel_thread) row.args = split_nul_separated(read_proc_file((dir + "/cmdline").c_str(), proc_fd));
    for (const std::string& a : row.args) row.command_line += (row.command_line.empty() ? "" : " ") + utf8_lossy(a);
    rows.push_back(std::move(row));
  }
  ::closedir(proc);
  std::sort(rows.begin(), rows.end(), [](const ProcRow& a, const ProcRow& b) { return a.pid < b.pid; });
  return rows;
}

bool is_chromedriver(const ProcRow& row) {
  return !row.args.empty() && fs::path(row.args[0]).filename() == "chromedriver";
}

bool is_browser(const ProcRow& row) {
  if (row.args.empty() || is_chromedriver(row)) return false;
  // A helper of a browser ("--type=...") is ended with it. Helpers forked from the zygote rewrite
  // their command line into one blank-separated text, so the words are looked for in the joined line.
  return !row.command_line.starts_with("--type=") && row.command_line.find(" --type=") == std::string::npos;
}

std::optional<std::string> driver_mark(pid_t pid) {
  const std::string prefix = std::string(kDriverMarkName) + "=";
  for (std::string& var : split_nul_separated(read_proc_file(fs::path("/proc") / std::to_string(pid) / "environ")))
    if (var.starts_with(prefix)) return var.substr(prefix.size());
  return std::nullopt;
}

// "{pid}{separator}{start time}" read whole, as driver_mark_of and the launch folders write it.
std::optional<std::pair<pid_t, unsigned long long>> owner_named(std::string_view text, char separator) {
  pid_t owner = 0;
  unsigned long long start = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, owner);
  if (ec != std::errc() || p == end || *p != separator) return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, start);
  if (ec2 != std::errc() || q != end) return std::nullopt;
  return std::pair{owner, start};
}

// Whether the program that started a chromedriver has ended. The mark names that program by
// process id and start time, since a reparented orphan's parent is whichever reaper adopted it.
// Without a readable mark, the parent counts as gone when the orphan was handed to init or its
// parent's id now belongs to a younger process.
bool driver_owner_gone(const ProcRow& row, const std::map<pid_t, const ProcRow*>& by_pid) {
  if (auto mark = driver_mark(row.pid)) {
    if (auto owner = owner_named(*mark, ':')) return program_ended(owner->first, owner->second);
  }
  auto parent = by_pid.find(row.ppid);
  return row.ppid <= 1 || (parent != by_pid.end() && parent->second->start_time > row.start_time);
}

// The port of a "--port=" word when it is a port number: digits only, 1 to 65535.
std::optional<unsigned> port_argument(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (!a.starts_with("--port=")) continue;
    std::string_view digits = std::string_view(a).substr(7);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '+' || port == 0 ||
        port > 65535)
      return std::nullopt;
    return port;
  }
  return std::nullopt;
}

}  // namespace

std::string find_chrome_version() {
  for (const char* program : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
    SpawnOptions options;
    options.argv = {program, "--version"};
    options.discard_stderr = true;
    auto run = run_bounded(options, std::chrono::seconds(30), 4096);
    if (!run || !run->exited) continue;
    std::istringstream words(utf8_lossy(run->output));
    std::string word;
    while (words >> word)
      if (word[0] >= '0' && word[0] <= '9') return word;
  }
  fail("Google Chrome not found; install it or set test.webdriver_url to a running WebDriver server");
}

std::string chrome_platform() { return "linux64"; }

std::optional<fs::path> find_program(std::string_view name, std::string_view folders) {
  auto usable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    if (usable(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    std::string_view folder = folders.substr(start, end - start);
    if (!folder.empty() && usable(fs::path(folder) / name)) return fs::path(folder) / name;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_program(name, path);
}

std::vector<OrphanProcess> list_orphan_processes() {
  std::vector<ProcRow> rows = own_processes();
  std::map<pid_t, const ProcRow*> by_pid;
  for (const ProcRow& r : rows) by_pid[r.pid] = &r;
  std::vector<OrphanProcess> out;
  for (const ProcRow& r : rows) {
    auto parent = by_pid.find(r.ppid);
    bool orphan = false;
    if (is_chromedriver(r)) orphan = driver_owner_gone(r, by_pid);
    // A copy forked from its parent (the launcher script's subshells) goes with that parent.
    else if (is_browser(r))
      orphan = parent == by_pid.end() || (!is_chromedriver(*parent->second) && parent->second->args != r.args);
    if (orphan && !r.command_line.empty()) out.push_back({r.pid, r.command_line});
  }
  return out;
}

void kill_stale_browsers() {
  fs::path data;
  try {
    data = data_dir();
  } catch (const Error&) {
    return;
  }
  const std::string drivers = utf8_lossy((data / "drivers").string());
  const std::string profile = "--user-data-dir=" + (data / "browser-profile").string();
  HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(3);
  options.max_body = 1 << 16;
  const HttpClient client(options);
  for (const OrphanProcess& orphan : list_orphan_processes()) {
    const std::string& line = orphan.command_line;
    std::vector<std::string> args = split_nul_separated(read_proc_file(fs::path("/proc") / std::to_string(orphan.pid) / "cmdline"));
    bool ours = (!args.empty() && args[0].starts_with(drivers)) ||
                (!args.empty() && fs::path(args[0]).filename() == "chromedriver" && driver_mark(orphan.pid));
    bool temp_profile = line.find("--test-type=webdriver") != std::string::npos &&
                        (line.find(".org.chromium.Chromium.") != std::string::npos ||
                         line.find("scoped_dir") != std::string::npos);
    if (!ours && !temp_profile && line.find(profile) == std::string::npos) continue;
    if (ours) {
      if (auto port = port_argument(args)) {
        try {
          client.get("http://127.0.0.1:" + std::to_string(*port) + "/shutdown");
        } catch (const Error&) {
          // Ended below either way.
        }
      }
    }
    end_process_group(orphan.pid, std::chrono::seconds(2));
  }
  remove_stale_launch_folders();
}

std::string driver_mark_of(pid_t program) {
  auto stat = stat_of(program);
  return fmt::format("{}:{}", program, stat ? stat->start_time : 0);
}

namespace {

// Stops, then kills, `pid` and every descendant found through the parents in /proc, and every
// other process of this user in the group `pid` leads; the processes so ended, with their start
// times.
std::vector<std::pair<pid_t, unsigned long long>> kill_tree_and_group(pid_t pid) {
  std::vector<ProcRow> rows = own_processes();
  std::multimap<pid_t, const ProcRow*> children;
  for (const ProcRow& r : rows) children.emplace(r.ppid, &r);
  // Stop the whole tree first so nothing forks away while it is being ended.
  const std::optional<ProcStat> leader = stat_of(pid);
  std::vector<std::pair<pid_t, unsigned long long>> tree{{pid, leader ? leader->start_time : 0}};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i].first);
    for (auto it = from; it != to; ++it) tree.emplace_back(it->second->pid, it->second->start_time);
  }
  for (const ProcRow& r : rows) {
    const bool listed = std::any_of(tree.begin(), tree.end(), [&](const auto& t) { return t.first == r.pid; });
    if (r.group == pid && !listed) tree.emplace_back(r.pid, r.start_time);
  }
  for (const auto& [p, start] : tree) ::kill(p, SIGSTOP);
  for (const auto& [p, start] : tree) ::kill(p, SIGKILL);
  return tree;
}

}  // namespace

bool program_ended(pid_t pid, unsigned long long start_time) {
  if (pid == ::getpid()) return false;
  auto stat = stat_of(pid);
  return !stat || stat->zombie || stat->start_time != start_time;
}

void kill_process_tree(pid_t pid) { kill_tree_and_group(pid); }

void end_process_group(pid_t leader, std::chrono::milliseconds limit) {
  const auto tree = kill_tree_and_group(leader);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& [pid, start] : tree) {
    while (!program_ended(pid, start) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void remove_stale_launch_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  const std::string prefix = std::string(kLaunchFolderPrefix) + "-";
  const uid_t uid = ::getuid();
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // "{pid}-{start time}-XXXXXX": the owner, then mkdtemp's six characters.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const size_t last = rest.rfind('-');
    if (last == std::string_view::npos || rest.size() - last - 1 != 6) continue;
    const std::optional<std::pair<pid_t, unsigned long long>> owner = owner_named(rest.substr(0, last), '-');
    if (!owner || !program_ended(owner->first, owner->second)) continue;
    // Only a folder of this user's, itself and not a link to one, is taken away.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    std::error_code removing;
    fs::remove_all(it->path(), removing);
  }
}

}  // namespace qb::core::webtest
