/*
 * Asks git, in the repository each file belongs to, for the status codes of many paths or for the
 * diff of one. Status paths are grouped so that one run serves a whole repository, and indexes
 * carry the codes back to the order of the input. file_diff gets the status from its caller and
 * joins up to two parts: commits made since the session's transcript was created, and changes not
 * yet committed. A part whose query fails is left out.
 */
#include "session/workspace/git_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "platform/fs/path_inside.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/transcripts.hpp"
#include "session/workspace/git_query.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

// The empty tree's name: the base of a diff in a repository without commits.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Folds A to Z only; other bytes must be equal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Creation time of the file in whole seconds since the epoch, when the file system keeps it.
std::optional<int64_t> birth_seconds(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0) return std::nullopt;
  // statx can succeed without supplying a creation time, so the returned mask has to be checked
  // before the field is used.
  if (!(st.stx_mask & STATX_BTIME) || st.stx_btime.tv_sec < 0) return std::nullopt;
  return st.stx_btime.tv_sec;
}

}  // namespace

// The outer optional is empty for a path in no repository, the inner one for a path git lists no
// entry for. Callers can thus tell "no repository" from "nothing to report".
std::vector<std::optional<std::optional<std::string>>> git_status_codes(const std::vector<std::string>& paths) {
  std::vector<std::optional<std::optional<std::string>>> codes(paths.size());
  // Repository → indexes of its paths, in list order.
  std::map<fs::path, std::vector<size_t>> groups;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (std::optional<fs::path> top = repo_root(paths[i])) groups[*top].push_back(i);
  }
  for (const auto& [top, members] : groups) {
    std::vector<std::string> args{"status", "--porcelain=v1", "-z", "--untracked-files=all", "--"};
    std::vector<std::pair<size_t, std::string>> relative;
    for (size_t i : members) {
      if (std::optional<fs::path> rel = path_below(paths[i], top)) {
        relative.emplace_back(i, slash_path(*rel));
        args.push_back(relative.back().second);
      }
    }
    std::map<std::string, std::string> table;
    if (std::optional<std::string> out = query_git(top, args)) table = parse_porcelain(*out, false);
    for (const auto& [i, rel] : relative) {
      auto found = table.find(rel);
      // The exact name goes first, so when README and Readme both have entries each keeps its own
      // code. The looser comparison finds a name git lists in another letter case.
      if (found == table.end()) {
        const std::string& wanted = rel;  // a structured binding cannot be captured by every compiler we build with
        found = std::find_if(table.begin(), table.end(),
                             [&](const auto& entry) { return ascii_equal_ignoring_case(entry.first, wanted); });
      }
      // The typed empty value fills the outer optional with an empty inner one. A bare nullopt
      // would clear the outer one and read as "no repository".
      codes[i] = found == table.end() ? std::optional<std::string>() : found->second;
    }
  }
  return codes;
}

void to_json(nlohmann::ordered_json& out, const FileDiff& diff) {
  out = nlohmann::ordered_json{{"source", diff.source}, {"text", diff.text}, {"truncated", diff.truncated}};
}

std::optional<FileDiff> file_diff(const std::string& path, const std::optional<std::string>& status,
                                  std::string_view session_id) {
  std::optional<fs::path> top = repo_root(path);
  if (!top) return std::nullopt;
  std::optional<fs::path> rel_path = path_below(path, *top);
  if (!rel_path) return std::nullopt;
  const std::string rel = slash_path(*rel_path);

  std::optional<std::string> committed;
  std::optional<fs::path> transcript = agents::claude::find_claude_transcript(session_id);
  // The transcript's creation time serves as the session's start. Without it no commits are shown,
  // since older ones couldn't be told apart.
  std::optional<int64_t> start = transcript ? birth_seconds(*transcript) : std::nullopt;
  if (start) {
    std::optional<std::string> author;
    if (std::optional<std::string> out = query_git(*top, {"config", "user.email"})) {
      std::string email(trim_white_space(utf8_lossy(*out)));
      if (!email.empty()) author = email;
    }
    // "@" before the number marks it as seconds since the epoch for git. The last two switches
    // keep the diff from running programs named in the configuration.
    std::vector<std::string> args{"log", fmt::format("--since=@{}", *start), "-p", "--format=commit %h %s",
                                  "--no-color", "--no-ext-diff", "--no-textconv"};
    // Leaves out commits by others that arrived during the session. With no address configured,
    // every author's commits count.
    if (author) args.push_back("--author=" + *author);
    args.push_back("--");
    args.push_back(rel);
    if (std::optional<std::string> out = query_git(*top, args)) committed = git_text(*out);
  }

  std::optional<std::string> uncommitted;
  if (status) {
    std::optional<std::string> out;
    // An untracked file has no earlier version in git, so it is compared with /dev/null and shows
    // as all added. Exit code 1 means the two differ, the expected result here.
    if (*status == "??") {
      out = query_git(*top, {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "--", "/dev/null", rel},
                      {1});
    } else {
      // Comparing with HEAD, not the index, shows staged and unstaged changes together. Before the
      // first commit rev-parse fails, and the empty tree makes the whole file show as added.
      std::string base = query_git(*top, {"rev-parse", "--verify", "--quiet", "HEAD"}) ? "HEAD" : kEmptyTree;
      out = query_git(*top, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", base, "--", rel});
    }
    if (out) uncommitted = git_text(*out);
  }

  if (!committed && !uncommitted) return std::nullopt;
  FileDiff diff;
  std::string text;
  if (committed && uncommitted) {
    diff.source = "both";
    text = *committed + "\nUncommitted changes\n" + *uncommitted;
  } else if (committed) {
    diff.source = "committed";
    text = *committed;
  } else {
    diff.source = "uncommitted";
    text = *uncommitted;
  }
  // The limit covers the joined text and cuts at its end, so with long commits the uncommitted
  // part is the first to go.
  CappedText capped = cap_text(std::move(text));
  diff.text = std::move(capped.text);
  diff.truncated = capped.truncated;
  return diff;
}

}  // namespace qb::session::workspace
