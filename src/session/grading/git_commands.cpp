#include "session/grading/git_commands.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <system_error>

#include "platform/text/unicode.hpp"
#include "session/grading/path_glob.hpp"
#include "session/grading/secret_mask.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<Argument>;
using enum Grade;

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A git configuration key whose value is a program to run, or a file of more configuration.
bool git_key_runs_code(std::string_view key) {
  const std::string k = lower_full(key);
  const std::string_view section = std::string_view(k).substr(0, k.find('.'));
  const std::string_view last = std::string_view(k).substr(k.rfind('.') + 1);
  constexpr std::array<std::string_view, 25> kCommandKeys = {
      "pager",    "editor",  "fsmonitor", "sshcommand", "askpass", "hookspath",      "gitproxy",   "external",
      "textconv", "command", "cmd",       "clean",      "smudge",  "process",        "driver",     "program",
      "helper",   "difffilter", "packobjectshook", "path", "uploadpack", "receivepack", "defaultkeycommand",
      "worktree", "gitdir"};
  return section == "pager" || section == "alias" || section == "include" || section == "includeif" ||
         section == "protocol" || one_of(last, kCommandKeys);
}

// Settings that change only colours and how names are quoted.
bool git_key_only_shows(std::string_view key) {
  const std::string k = lower_full(key);
  return k.starts_with("color.") || k == "core.quotepath";
}

// Operands that name paths of the repository: "REV:PATH" names PATH; the rest are revisions or
// paths. Their content is shown, so a secret file among them is a secret read.
void pathspec_reads(const Args& operands, CommandEffects& out) {
  for (const Argument& a : operands) {
    if (!a.known()) {
      out.reads.push_back(a);
      continue;
    }
    std::string path = a.text();
    const size_t colon = path.find(':');
    if (colon != std::string::npos) path = path.substr(colon + 1);
    if (path.empty()) continue;
    // Pathspec magic (":(glob)x", ":!x") and globs pick files by pattern.
    if (path.starts_with("(")) path = path.substr(std::min(path.size(), path.find(')') + 1));
    if (has_glob(path)) out.globs.push_back(out.made(path));
    else if (colon == std::string::npos) out.reads.push_back(a);
    else out.reads.push_back(out.made(path));
  }
}

}  // namespace

GitReading read_git(const Args& args) {
  GitReading out;
  size_t k = 0;
  auto next = [&](std::optional<Argument>& into) {
    if (k + 1 < args.size()) into = args[++k];
    else out.understood = false;
  };
  auto setting = [&](const std::string& s) {
    const std::string key = s.substr(0, s.find('='));
    if (git_key_runs_code(key)) out.runs_code = true;
    if (!git_key_only_shows(key)) out.settings = true;
    out.signature.push_back("-c " + key + " " + value_digest(s.substr(std::min(s.size(), key.size() + 1))));
  };
  for (; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      return out;
    }
    const std::string& w = a.text();
    if (w.empty() || w[0] != '-') break;
    if (w == "-C") {
      std::optional<Argument> folder;
      next(folder);
      if (folder) out.folders.push_back(*folder);
    } else if (w == "--git-dir") {
      next(out.git_dir);
    } else if (w == "--work-tree") {
      next(out.work_tree);
    } else if (w.starts_with("--git-dir=") || w.starts_with("--work-tree=")) {
      // The folder is inside the option word: not followed.
      out.understood = false;
    } else if (w == "-c" || w == "--config-env") {
      std::optional<Argument> s;
      next(s);
      if (!s || !s->known()) out.runs_code = true;
      else setting(s->text());
    } else if (w.starts_with("-c") || w.starts_with("--config-env=")) {
      setting(w.starts_with("-c") ? w.substr(2) : w.substr(13));
    } else if (w.starts_with("--exec-path")) {
      out.runs_code = true;
    } else if (w == "-p" || w == "--paginate") {
      out.pager = true;
    } else if (w == "--bare") {
      out.bare = true;
    } else if (w == "--no-pager" || w == "-P" || w == "--no-replace-objects" || w == "--literal-pathspecs" ||
               w == "--no-optional-locks" || w == "--glob-pathspecs" || w == "--noglob-pathspecs" ||
               w == "--icase-pathspecs" || w == "--no-lazy-fetch" || w == "--version" || w == "--help") {
    } else {
      out.understood = false;
    }
  }
  if (k < args.size()) {
    out.sub = args[k].text();
    out.sub_at = k;
  }
  if (out.pager) out.signature.push_back("-p");
  if (out.bare) out.signature.push_back("--bare");
  return out;
}

std::optional<fs::path> repository_of(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  auto is_git_folder = [](const fs::path& p) {
    std::error_code e;
    return fs::is_regular_file(p / "HEAD", e) && fs::is_directory(p / "objects", e) && fs::is_directory(p / "refs", e);
  };
  while (true) {
    const fs::path dot = at / ".git";
    if (fs::is_directory(dot, ec)) return fs::weakly_canonical(dot, ec);
    if (fs::is_regular_file(dot, ec)) {
      // "gitdir: <path>", relative to the folder that holds the file.
      std::ifstream in(dot);
      std::string line;
      std::getline(in, line);
      if (!line.starts_with("gitdir: ")) return dot;
      fs::path to = line.substr(8);
      if (to.is_relative()) to = at / to;
      return fs::weakly_canonical(to, ec);
    }
    if (is_git_folder(at)) return at;
    const fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) return std::nullopt;
    at = parent;
  }
}

// log, show, diff, blame and their kin show what the files they are pointed at hold; status and
// the listings show only names. diff --no-index reads any two files.
void read_git_pathspecs(const CommandRow& row, const Args&, const ReadOptions& r, CommandEffects& out) {
  const bool names_only = listed(row.command, {"git status", "git ls-files", "git ls-tree", "git shortlog", "git rev-list"});
  if (names_only) return;
  pathspec_reads(r.operands, out);
  if (r.has("--no-index")) out.recursive = false;
}

// git grep: the pattern (unless -e or -f gives it), then revisions and paths; with --no-index it
// searches the folders it is given whole.
void read_git_grep(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  const bool pattern_given = r.has("-e") || r.has("-f");
  const Args rest(r.operands.begin() + (pattern_given || r.operands.empty() ? 0 : 1), r.operands.end());
  pathspec_reads(rest, out);
  if (r.has("--no-index")) {
    out.recursive = true;
    if (rest.empty()) out.reads.push_back(out.made("."));
  }
}

// Names given without --list make or change branches; -D, -d with --force, -M, -C and -f
// overwrite or remove them.
void read_git_branch(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  const bool force = r.has("-f");
  if (r.has("-D") || r.has("-M") || r.has("-C") || (r.has("-d") && force) || (force && !r.operands.empty()))
    out.grade = G5;
  else if ((!r.operands.empty() && !r.has("--list") && !r.has("-l")) || r.has("-d") || r.has("-m") || r.has("-c") ||
           r.has("-u") || r.has("--unset-upstream") || r.has("-t") || r.has("--no-track"))
    out.grade = G2;
  out.destroys = false;  // graded above
}

// Listing tags only reads; a name makes one; -d and -f remove or move one.
void read_git_tag(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  out.destroys = false;
  if (r.has("-d") || r.has("-f")) out.grade = G5;
  else if (!r.operands.empty() && !r.has("-l") && !r.has("-v")) out.grade = G2;
  else if (r.has("-a") || r.has("-s") || r.has("-m") || r.has("-F")) out.grade = G2;
}

// remote: listing and get-url read; show and update talk to the remote; the rest change the
// repository's settings.
void read_git_remote(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string first = first_operand(args);
  if (first.empty() || first == "get-url") return;
  out.understood = true;
  if (listed(first, {"show", "update", "prune"})) out.grade = G3;
  else out.grade = G2;
}

void read_git_reflog(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string first = first_operand(args);
  if (listed(first, {"expire", "delete", "drop"})) {
    out.understood = true;
    out.grade = G5;
  }
}

// stash: list and show read; drop and clear destroy; the rest (push, pop, apply...) are local
// changes.
void read_git_stash(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string first = first_operand(args);
  if (first == "list" || first == "show") out.grade = G0;
  else if (first == "drop" || first == "clear") out.grade = G5;
}

// cat-file shows objects: "REV:PATH" names a file whose content it shows.
void read_git_objects(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  Args named;
  for (const Argument& a : r.operands)
    if (!a.known() || a.text().find(':') != std::string::npos) named.push_back(a);
  pathspec_reads(named, out);
}

// symbolic-ref NAME reads; NAME REF sets it.
void read_git_symbolic_ref(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (r.operands.size() > 1) out.grade = G2;
  if (r.has("-d")) out.grade = G5;
  out.destroys = false;
}

// config: the forms that get and list read; the others set: in the repository a local change,
// in the user's or the system's settings (or a file named) beyond the project; a key that names a
// program or more settings changes what git runs.
void read_git_config(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  bool reads = false, beyond = false, sets = false;
  std::vector<const Argument*> operands;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      operands.push_back(&a);
      continue;
    }
    const std::string& w = a.text();
    if (listed(w, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color", "--get-colorbool", "--list",
                   "-l", "--show-origin", "--show-scope", "--name-only", "-z", "--null", "--includes",
                   "--no-includes", "--local", "--worktree", "--bool", "--int", "--path", "--type", "--default"})) {
      if (listed(w, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color", "--get-colorbool",
                     "--list", "-l"}))
        reads = true;
      if ((w == "--type" || w == "--default") && k + 1 < args.size()) ++k;
    } else if (listed(w, {"--global", "--system"})) {
      beyond = true;
    } else if (listed(w, {"-f", "--file", "--blob"})) {
      beyond = true;
      if (k + 1 < args.size()) ++k;
    } else if (w.starts_with("--file=") || w.starts_with("--blob=")) {
      beyond = true;
    } else if (listed(w, {"--add", "--unset", "--unset-all", "--replace-all", "--rename-section",
                          "--remove-section", "-e", "--edit"})) {
      sets = true;
    } else if (w.starts_with("-")) {
      out.understood = false;
    } else {
      operands.push_back(&a);
    }
  }
  // "git config set KEY VALUE" and its kin, and "git config KEY VALUE".
  if (!operands.empty() && operands[0]->known() && listed(operands[0]->text(), {"get", "list"})) {
    reads = true;
    operands.erase(operands.begin());
  } else if (!operands.empty() && operands[0]->known() &&
             listed(operands[0]->text(), {"set", "unset", "rename-section", "remove-section", "edit"})) {
    sets = true;
    operands.erase(operands.begin());
  }
  if (operands.size() >= 2) sets = true;
  // Reading the repository's settings, or the user's or the system's (outside the project).
  if ((reads && !sets) || (!sets && operands.size() <= 1)) {
    out.grade = beyond ? G2 : G0;
    return;
  }
  out.grade = beyond ? G4 : G2;
  const std::string key = !operands.empty() && operands[0]->known() ? operands[0]->text() : "?";
  out.signature.push_back(key);
  if (key == "?" || git_key_runs_code(key)) {
    out.raise(G3);
    if (operands.size() >= 2) out.signature.push_back(value_digest(operands[1]->known() ? operands[1]->text() : "?"));
  }
}

// worktree: list reads; add makes a folder where it is told; remove destroys one (with --force
// even with changes in it); the rest keep git's own records.
void read_git_worktree(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string first = first_operand(args);
  Args rest;
  bool after = false;
  for (const Argument& a : args) {
    if (after && !(a.known() && a.text().starts_with("-"))) rest.push_back(a);
    if (a.known() && a.text() == first) after = true;
  }
  if (first == "list") {
    out.grade = G0;
  } else if (first == "add" || first == "move") {
    if (first == "add" && !rest.empty()) out.makes.push_back(rest[0]);
    if (first == "move" && rest.size() >= 2) out.makes.push_back(rest[1]);
  } else if (first == "remove") {
    out.grade = any_word(args, {"-f", "--force"}) ? G5 : G3;
  }
}

// commit -F and -t take the message from a file.
void read_git_commit(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (size_t k = 0; k + 1 < args.size(); ++k)
    if (args[k].known() && listed(args[k].text(), {"-F", "--file", "-t", "--template"})) out.reads.push_back(args[k + 1]);
}

// switch: --discard-changes and --force throw away changes, -C resets a branch.
void read_git_switch(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  if (any_word(args, {"--discard-changes", "-f", "--force", "-C", "--force-create"})) out.grade = G5;
}

// restore puts files back as a commit or the index has them, throwing away what changed, unless
// it only unstages (--staged without --worktree).
void read_git_restore(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const bool staged_only = any_word(args, {"--staged", "-S"}) && !any_word(args, {"--worktree", "-W"});
  if (!staged_only) out.grade = G5;
}

// checkout -b and -B make a branch; with paths (after "--", or ".") or --force it throws away
// changes; other checkouts are not known.
void read_git_checkout(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  if (any_word(args, {"-b", "-B"})) out.grade = G2;
  if (any_word(args, {"--", ".", "-f", "--force", "-p", "--patch", "--ours", "--theirs"})) out.grade = G5;
}

// push: a force (also "+ref"), a deletion ("--delete", ":ref"), --mirror and --prune destroy what
// the remote has.
void read_git_push(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (const Argument& a : args) {
    const std::string& w = a.text();
    if (!a.known() || w == "-f" || w.starts_with("--force") || w.starts_with("+") || w == "-d" || w == "--delete" ||
        w.starts_with(":") || w == "--mirror" || w == "--prune" ||
        (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("fd") != std::string::npos))
      out.grade = G5;
  }
}

void read_git_reset(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  if (any_word(args, {"--hard", "--merge"})) out.grade = G5;
}

// gc keeps the repository tidy; pruning now destroys what nothing points at any more.
void read_git_gc(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  out.grade = G2;
  for (const Argument& a : args)
    if (!a.known() || a.text() == "--prune=now" || a.text() == "--prune=all") out.grade = G5;
}

}  // namespace qb::session::grading
