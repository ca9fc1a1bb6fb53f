/*
 * Runs git as a time-limited child process and turns its output into the forms the workspace uses.
 * query_git supplies the located program and the usual limit, and query_git_with builds the
 * command and judges the exit. Every failure comes back as nothing, so callers have one case to
 * handle. repo_root starts no process; it looks for the repository on disk itself.
 */
#include "session/workspace/git_query.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "platform/proc/bounded_run.hpp"
#include "platform/text/unicode.hpp"
#include "session/live/login_shell.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

// call_once makes threads that ask at the same moment share one lookup, and the value doesn't
// change afterwards, so a reference can be handed out. A lookup that found nothing is remembered
// too.
const std::optional<fs::path>& located_git() {
  static std::once_flag once;
  static std::optional<fs::path> git;
  std::call_once(once, [] { git = live::find_program("git", live::login_path()); });
  return git;
}

}  // namespace

std::vector<std::string> git_query_args(const fs::path& folder, const std::vector<std::string>& args) {
  // git takes -c and -C before the subcommand, so `args`, which begins with the subcommand, must
  // come last.
  std::vector<std::string> out{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", folder.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<std::string> query_git_with(const fs::path& git, const fs::path& folder,
                                          const std::vector<std::string>& args, const std::vector<int>& accepted,
                                          std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.argv.push_back(git.string());
  for (std::string& arg : git_query_args(folder, args)) options.argv.push_back(std::move(arg));
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"},
                 {"GIT_LITERAL_PATHSPECS", "1"},
                 {"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_ASKPASS", std::nullopt},
                 {"SSH_ASKPASS", std::nullopt}};
  options.discard_stderr = true;
  std::optional<BoundedOutput> run = run_bounded(std::move(options), limit, SIZE_MAX);
  // Without an exit code there is no telling whether the output is whole, so it is dropped.
  if (!run || !run->status || !run->status->code) return std::nullopt;
  int code = *run->status->code;
  // Some subcommands use another code for a normal result: diff --no-index exits with 1 when the
  // files differ.
  if (code != 0 && std::find(accepted.begin(), accepted.end(), code) == accepted.end()) return std::nullopt;
  return std::move(run->output);
}

std::optional<std::string> query_git(const fs::path& folder, const std::vector<std::string>& args,
                                     const std::vector<int>& accepted) {
  const std::optional<fs::path>& git = located_git();
  if (!git) return std::nullopt;
  return query_git_with(*git, folder, args, accepted, kGitQueryLimit);
}

std::optional<fs::path> repo_root(const fs::path& path) {
  fs::path folder = path.parent_path();
  for (;;) {
    std::error_code ec;
    if (!folder.empty() && fs::exists(folder / ".git", ec)) return folder;
    // The top folder is its own parent, which would loop forever without this test. A relative
    // path ends here once no component is left.
    if (!folder.has_relative_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
}

std::string slash_path(const fs::path& path) { return path.generic_string(); }

std::optional<std::string> git_text(std::string_view output) {
  std::string text = utf8_lossy(output);
  if (trim_white_space(text).empty()) return std::nullopt;
  return text;
}

CappedText cap_text(std::string text) {
  if (text.size() <= kMaxShownText) return {std::move(text), false};
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a character and moves back, so a three-byte character starting one byte before the limit is
  // left out whole.
  size_t end = kMaxShownText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return {std::move(text), true};
}

std::map<std::string, std::string> parse_porcelain(std::string_view output, bool strip_slashes) {
  std::map<std::string, std::string> table;
  bool skip_next = false;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view field = output.substr(start, end - start);
    start = end + 1;
    if (field.empty()) {
      if (end == output.size()) break;
      continue;
    }
    if (skip_next) {
      skip_next = false;
      continue;
    }
    // The shortest record is two code characters, a space and one byte of path: " M a.txt" gives
    // the code " M" and the path "a.txt".
    if (field.size() < 4) continue;
    std::string code = utf8_lossy(field.substr(0, 2));
    std::string path = utf8_lossy(field.substr(3));
    if (strip_slashes) {
      while (!path.empty() && path.back() == '/') path.pop_back();
    }
    // With -z a rename takes two fields, the new path with its code and then the bare old path.
    // The flag stops the second from being read as a record of its own.
    if (field[0] == 'R' || field[0] == 'C') skip_next = true;
    table[std::move(path)] = std::move(code);
  }
  return table;
}

}  // namespace qb::session::workspace
