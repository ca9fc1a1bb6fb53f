/*
 * Works out a search PATH, a shell and a start folder from the environment and the user database.
 * login_path caches what compute_login_path merges from two concurrent shell probes, this
 * process's own PATH and some common folders. find_program searches a colon-separated list of that
 * form, and the shell helpers end at /bin/sh when nothing better is found.
 */
#include "session/live/login_shell.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/proc/bounded_run.hpp"
#include "platform/text/text.hpp"

namespace qb::session::live {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A probe that prints more than this is not a shell printing its PATH.
constexpr size_t kMaxProbeOutput = 1024 * 1024;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // The regular-file test matters because directories usually carry the execute bit too and would
  // pass access alone.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Startup files may print around the PATH, so only the text between the first two markers counts:
// with a marker M, "hi M/a:/bM bye" gives "/a:/b". Fewer than two markers give nothing.
std::optional<std::string> between_markers(std::string_view output) {
  size_t first = output.find(kPathMarker);
  if (first == std::string_view::npos) return std::nullopt;
  size_t from = first + kPathMarker.size();
  size_t second = output.find(kPathMarker, from);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(output.substr(from, second - from));
}

}  // namespace

const std::vector<std::vector<std::string>>& login_probe_flags() {
  static const std::vector<std::vector<std::string>> flags = {{"-l", "-i"}, {"-l"}};
  return flags;
}

std::optional<std::string> probe_login_path(const std::string& shell, const std::vector<std::string>& flags,
                                            std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.argv.push_back(shell);
  options.argv.insert(options.argv.end(), flags.begin(), flags.end());
  options.argv.push_back("-c");
  // The shell itself expands the double-quoted $PATH, after its startup files ran; the single
  // quotes keep the markers literal.
  options.argv.push_back(fmt::format("printf '{}%s{}' \"$PATH\"", kPathMarker, kPathMarker));
  options.discard_stderr = true;
  std::optional<BoundedOutput> run = run_bounded(std::move(options), limit, kMaxProbeOutput);
  if (!run || !run->exited) return std::nullopt;
  return between_markers(run->output);
}

std::vector<std::string> extra_path_folders(const fs::path& home) {
  return {"/opt/homebrew/bin",
          "/usr/local/bin",
          (home / ".local/bin").string(),
          (home / ".claude/local").string(),
          (home / ".toolbox/bin").string(),
          (home / ".bun/bin").string(),
          (home / ".npm-global/bin").string()};
}

std::string compute_login_path(const std::string& shell) {
  const auto& variants = login_probe_flags();
  std::vector<std::optional<std::string>> found(variants.size());
  std::vector<std::thread> probes;
  for (size_t i = 0; i < variants.size(); ++i) {
    try {
      // Each thread writes only its own slot of found, which already has its full size, so no lock
      // is needed before the join; i is copied because the loop goes on changing it.
      probes.emplace_back([&, i] { found[i] = probe_login_path(shell, variants[i], kProbeLimit); });
    } catch (const std::exception&) {
      // No thread for this probe: it contributes nothing.
    }
  }
  for (std::thread& t : probes) t.join();

  std::vector<std::string> entries;
  for (const auto& path : found) {
    if (!path) continue;
    for (std::string_view entry : split(*path, ':')) entries.emplace_back(entry);
  }
  if (auto own = env("PATH")) {
    for (std::string_view entry : split(*own, ':')) entries.emplace_back(entry);
  }
  for (std::string& entry : extra_path_folders(env("HOME").value_or(""))) entries.push_back(std::move(entry));

  // The first occurrence of a folder keeps its place, so probe results rank before our own PATH
  // and the extra folders: "/a:/b" followed by "/b:/c" joins to "/a:/b:/c".
  std::set<std::string> seen;
  std::string joined;
  bool first = true;
  for (const std::string& entry : entries) {
    if (entry.find(':') != std::string::npos) continue;  // would split into two entries
    if (!seen.insert(entry).second) continue;
    if (!first) joined += ':';
    joined += entry;
    first = false;
  }
  return joined;
}

const std::string& login_path() {
  static std::once_flag once;
  static std::string path;
  // Later callers get the same string, and those arriving during the probes wait for it. If the
  // computation throws, the next call tries again.
  std::call_once(once, [] { path = compute_login_path(env("SHELL").value_or(default_shell().string())); });
  return path;
}

std::optional<fs::path> find_program(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and never looked up in the list.
  if (name.find('/') != std::string_view::npos) {
    fs::path direct(name);
    if (is_executable_file(direct)) return direct;
    return std::nullopt;
  }
  for (std::string_view folder : split(path, ':')) {
    fs::path candidate = fs::path(folder) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path start_folder(const fs::path& folder) {
  std::error_code ec;
  // The error code overload makes a folder that cannot be examined count as missing instead of
  // throwing.
  if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
  if (auto home = env("HOME")) return fs::path(*home);
  return fs::path("/");
}

fs::path default_shell() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with found null means the user has no entry. The strings of entry live in
  // buffer, so the shell is copied into a path.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell) {
    fs::path shell(found->pw_shell);
    std::error_code ec;
    if (fs::is_regular_file(shell, ec)) return shell;
  }
  return fs::path("/bin/sh");
}

fs::path shell_program() {
  if (auto shell = env("SHELL")) {
    std::error_code ec;
    // A SHELL that is empty or names no regular file gives way to the user's database entry.
    if (!shell->empty() && fs::is_regular_file(*shell, ec)) return fs::path(*shell);
  }
  return default_shell();
}

std::vector<std::string> shell_args() { return {"-l"}; }

std::vector<std::string> command_args(std::string_view command) { return {"-l", "-c", std::string(command)}; }

}  // namespace qb::session::live
