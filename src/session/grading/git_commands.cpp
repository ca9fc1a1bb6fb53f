#include "session/grading/git_commands.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "platform/text/unicode.hpp"

namespace qb::session::grading {

namespace {

using Args = std::vector<Argument>;

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool any_text(const Args& args, std::initializer_list<std::string_view> xs) {
  return std::any_of(args.begin(), args.end(), [&](const Argument& a) {
    return a.known() && std::find(xs.begin(), xs.end(), a.text()) != xs.end();
  });
}

constexpr std::array<std::string_view, 13> kReadOnlySubs = {"log",    "diff",     "show",     "grep",     "blame",
                                                            "status", "branch",   "remote",   "reflog",   "ls-files",
                                                            "describe", "shortlog", "rev-parse"};

// A git configuration key whose value is a program to run, or a file of more configuration.
bool git_key_runs_code(std::string_view key) {
  const std::string k = lower_full(key);
  const std::string_view section = std::string_view(k).substr(0, k.find('.'));
  const std::string_view last = std::string_view(k).substr(k.rfind('.') + 1);
  constexpr std::array<std::string_view, 23> kCommandKeys = {
      "pager",   "editor", "fsmonitor", "sshcommand", "askpass",    "hookspath",       "gitproxy", "external",
      "textconv", "command", "cmd",     "clean",      "smudge",     "process",         "driver",   "program",
      "helper",  "difffilter", "packobjectshook", "path", "uploadpack", "receivepack", "defaultkeycommand"};
  return section == "pager" || section == "alias" || section == "include" || section == "includeif" ||
         one_of(last, kCommandKeys);
}

// Options shared by the subcommands that show commits and diffs.
const std::initializer_list<std::string_view> kShowFlags = {
    "--oneline", "--graph", "--stat", "--shortstat", "--numstat", "--name-only", "--name-status", "--decorate",
    "--no-decorate", "--all", "--reverse", "--no-merges", "--merges", "--first-parent", "--patch", "--no-patch",
    "--cached", "--staged", "--color", "--no-color", "--abbrev-commit", "--no-abbrev-commit", "--follow", "--summary",
    "--raw", "--full-history", "--date-order", "--topo-order", "--ignore-all-space", "--ignore-space-change",
    "--word-diff", "--color-words", "--check", "--full-index", "--binary", "--no-renames", "--find-renames",
    "--compact-summary", "--quiet", "--exit-code", "--minimal", "--histogram", "--patience", "--no-ext-diff",
    "--no-textconv", "--relative", "--show-signature", "--source", "--simplify-by-decoration", "--left-right",
    "--cherry-pick", "--boundary", "--branches", "--tags", "--remotes", "--no-walk", "--use-mailmap", "--mailmap",
    "--dirstat", "--pretty", "--format", "--no-prefix", "--ita-invisible-in-index", "--cc", "--merge-base",
    "--no-index", "--expand-tabs", "--no-expand-tabs", "--notes", "--no-notes", "--dense", "--sparse", "--regexp-ignore-case",
    "--all-match", "--invert-grep", "--extended-regexp", "--fixed-strings", "--perl-regexp", "--ignore-blank-lines",
    "--function-context", "--unified", "--stdin"};
const std::initializer_list<std::string_view> kShowValued = {
    "--format", "--pretty", "--since", "--until", "--after", "--before", "--author", "--committer", "--grep",
    "--max-count", "--skip", "--date", "--abbrev", "--unified", "--color", "--word-diff", "--diff-filter",
    "--stat", "--find-renames", "--relative", "--decorate", "--dirstat", "--min-parents", "--max-parents",
    "--inter-hunk-context", "--submodule", "--ignore-submodules", "--src-prefix", "--dst-prefix", "--line-prefix",
    "--encoding", "--diff-algorithm", "--anchored", "-G", "-S", "--exclude", "--glob", "--notes", "--since-as-filter",
    "--ws-error-highlight", "--color-moved", "--stat-width", "--stat-count"};

CommandEffects with_spec(const Args& args, const OptionSpec& spec, bool operands_are_files = false) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, spec));
  out.understood = r.understood;
  std::copy(r.writes.begin(), r.writes.end(), std::back_inserter(out.writes));
  std::copy(r.reads.begin(), r.reads.end(), std::back_inserter(out.reads));
  if (operands_are_files) std::copy(r.operands.begin(), r.operands.end(), std::back_inserter(out.reads));
  return out;
}

}  // namespace

bool is_read_only_git(const std::string& sub) { return one_of(sub, kReadOnlySubs); }

GitReading read_git(const Args& args) {
  GitReading out;
  size_t k = 0;
  for (; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      return out;
    }
    const std::string& w = a.text();
    if (w.empty() || w[0] != '-') break;
    if (w == "-C" || w == "--git-dir" || w == "--work-tree") {
      if (k + 1 < args.size()) out.folders.push_back(args[++k]);
      else out.understood = false;
    } else if (w.starts_with("--git-dir=") || w.starts_with("--work-tree=")) {
      // The folder is inside the option word; the rules read it from there.
      out.understood = false;
    } else if (w == "-c" || w == "--config-env") {
      if (k + 1 >= args.size()) {
        out.understood = false;
        continue;
      }
      const Argument& setting = args[++k];
      if (!setting.known() || git_key_runs_code(setting.text().substr(0, setting.text().find('='))))
        out.runs_code = true;
    } else if (w.starts_with("-c") || w.starts_with("--config-env=")) {
      const std::string setting = w.starts_with("-c") ? w.substr(2) : w.substr(13);
      if (git_key_runs_code(setting.substr(0, setting.find('=')))) out.runs_code = true;
    } else if (w.starts_with("--exec-path=") || w == "--exec-path") {
      out.runs_code = true;
    } else if (w == "--no-pager" || w == "-P" || w == "--no-replace-objects" || w == "--literal-pathspecs" ||
               w == "--no-optional-locks" || w == "--bare" || w == "--glob-pathspecs" || w == "--noglob-pathspecs" ||
               w == "--icase-pathspecs" || w == "--no-lazy-fetch" || w == "--version" || w == "--help") {
    } else if (w == "-p" || w == "--paginate") {
      // The configured pager: the user's own choice.
    } else {
      out.understood = false;
    }
  }
  if (k < args.size()) {
    out.sub = args[k].text();
    out.sub_at = k;
  }
  return out;
}

Grade git_subcommand_grade(const std::string& sub, const Args& args) {
  auto any_word = [&](std::initializer_list<std::string_view> xs) { return any_text(args, xs); };
  const std::string first = !args.empty() && args[0].known() ? args[0].text() : "";
  if (sub == "branch" && (any_word({"-D"}) || (any_word({"-d", "--delete"}) && any_word({"-f", "--force"}))))
    return Grade::G5;
  if (sub == "stash" && (first == "drop" || first == "clear")) return Grade::G5;
  if (sub == "reflog" && (first == "expire" || first == "delete")) return Grade::G5;
  // Names given to branch or remote make or change them: local git changes.
  if (sub == "branch" && std::any_of(args.begin(), args.end(), [](const Argument& a) {
        return !a.known() || !a.text().starts_with("-");
      }) && !any_word({"-l", "--list", "-a", "--all", "-r", "--remotes", "--contains", "--merged", "--no-merged",
                       "--points-at", "--no-contains"}))
    return Grade::G2;
  if (sub == "remote" && (first == "add" || first == "remove" || first == "rm" || first == "rename" ||
                          first == "set-url" || first == "set-head" || first == "set-branches" || first == "prune" ||
                          first == "update"))
    return Grade::G2;
  if (is_read_only_git(sub)) return Grade::G0;
  if (sub == "add" || sub == "mv" || sub == "tag" || sub == "stash" || sub == "commit" || sub == "switch" ||
      sub == "restore" || sub == "worktree")
    return Grade::G2;
  if (sub == "checkout") return any_word({"-b", "-B"}) ? Grade::G2 : Grade::G3;
  if (sub == "push") {
    const bool force = std::any_of(args.begin(), args.end(), [](const Argument& a) {
      return !a.known() || a.text() == "-f" || a.text().starts_with("--force") ||
             (a.text().size() > 1 && a.text()[0] == '+');
    });
    return force ? Grade::G5 : Grade::G4;
  }
  if (sub == "reset") return any_word({"--hard"}) ? Grade::G5 : Grade::G3;
  // The user's or the system's own settings, outside the project.
  if (sub == "config" && any_word({"--global", "--system"}) &&
      !any_word({"--get", "--list", "-l", "--get-all", "--get-regexp", "--show-origin"}))
    return Grade::G4;
  if (sub == "clean") return Grade::G5;
  return Grade::G3;
}

CommandEffects git_read_effects(const std::string& sub, const Args& args) {
  // -O and --open-files-in-pager (runs a program), --ext-diff, --textconv and --output are absent
  // from the lists on purpose; --output is read as a file written.
  const OptionSpec show{"pusqzMCBDRrtwa", "nUXlSGM", "", "", kShowFlags, kShowValued, {}, {"--output"}, true, true};
  if (sub == "shortlog") {
    const OptionSpec spec{"cnsew", "", "", "",
                          {"--committer", "--numbered", "--summary", "--email", "--all", "--no-merges", "--merges"},
                          {"--format", "--group", "--since", "--until", "--after", "--before", "--author"}};
    return with_spec(args, spec);
  }
  if (sub == "log" || sub == "diff" || sub == "show") {
    CommandEffects out = with_spec(args, show);
    const ReadOptions& r = out.keep(read_options(args, show));
    if (sub == "diff" && r.has("--no-index")) std::copy(r.operands.begin(), r.operands.end(), std::back_inserter(out.reads));
    return out;
  }
  if (sub == "status")
    return with_spec(args, {"sbvuz", "", "", "",
                            {"--short", "--branch", "--porcelain", "--long", "--verbose", "--show-stash", "--ahead-behind",
                             "--no-ahead-behind", "--renames", "--no-renames", "--untracked-files", "--ignored", "--null",
                             "--column", "--no-column"},
                            {"--porcelain", "--untracked-files", "--ignored", "--ignore-submodules", "--column",
                             "--find-renames"}});
  if (sub == "grep") {
    CommandEffects out = with_spec(args, {"aciEFGhHIlLnopPqrvwz", "ABCefm", "f", "",
                                          {"--cached", "--no-index", "--untracked", "--ignore-case", "--line-number",
                                           "--count", "--files-with-matches", "--files-without-match", "--name-only",
                                           "--word-regexp", "--extended-regexp", "--fixed-strings", "--perl-regexp",
                                           "--invert-match", "--full-name", "--heading", "--break", "--show-function",
                                           "--function-context", "--only-matching", "--quiet", "--recurse-submodules",
                                           "--null", "--column", "--color", "--no-color", "--all-match", "--and", "--or",
                                           "--not", "--text", "--no-exclude-standard", "--exclude-standard"},
                                          {"--after-context", "--before-context", "--context", "--max-depth",
                                           "--max-count", "--threads", "--color", "-e"}});
    if (any_text(args, {"--no-index"})) {
      const ReadOptions& r = out.keep(read_options(args, {"aciEFGhHIlLnopPqrvwz", "ABCefm", "", "", {"--no-index"}}));
      for (size_t k = any_text(args, {"-e"}) ? 0 : 1; k < r.operands.size(); ++k) out.reads.push_back(r.operands[k]);
      out.recursive = true;
    }
    return out;
  }
  if (sub == "blame")
    return with_spec(args, {"bcefklnpstwM", "LCS", "", "",
                            {"--root", "--show-stats", "--porcelain", "--line-porcelain", "--incremental",
                             "--show-name", "--show-number", "--show-email", "--minimal", "--color-lines",
                             "--color-by-age", "--progress", "--no-progress"},
                            {"--date", "--abbrev", "--ignore-rev", "--since", "-L"}});
  // --contents (a file read as the working copy) is absent on purpose.
  if (sub == "branch") {
    CommandEffects out;
    const ReadOptions& r = out.keep(read_options(args, {"alrvq", "", "", "",
                                        {"--all", "--list", "--remotes", "--verbose", "--show-current", "--merged",
                                         "--no-merged", "--contains", "--no-contains", "--quiet", "--no-color", "--color",
                                         "--column", "--no-column", "--ignore-case", "--omit-empty"},
                                        {"--sort", "--format", "--points-at", "--merged", "--no-merged", "--contains",
                                         "--no-contains", "--color", "--column", "--abbrev"}}));
    // Names given without --list make or change branches.
    out.understood = r.understood && (r.operands.empty() || r.has("--list") || r.has("-l"));
    return out;
  }
  if (sub == "remote") {
    CommandEffects out;
    out.understood = args.empty() || (args.size() == 1 && args[0].known() && (args[0].text() == "-v" || args[0].text() == "--verbose")) ||
                     (!args.empty() && args[0].known() && args[0].text() == "get-url");
    return out;
  }
  if (sub == "reflog") {
    CommandEffects out;
    const std::string first = !args.empty() && args[0].known() ? args[0].text() : "show";
    out.understood = (first == "show" || first == "exists" || !first.starts_with("e")) && first != "expire" &&
                     first != "delete" && first != "drop";
    const ReadOptions& r = out.keep(read_options(args, show));
    out.understood = out.understood && r.understood;
    return out;
  }
  if (sub == "ls-files")
    return with_spec(args, {"cdmoiskuvtfz", "x", "X", "",
                            {"--cached", "--deleted", "--modified", "--others", "--ignored", "--stage", "--killed",
                             "--unmerged", "--directory", "--no-empty-directory", "--exclude-standard", "--full-name",
                             "--error-unmatch", "--eol", "--deduplicate", "--recurse-submodules", "--sparse"},
                            {"--exclude", "--abbrev", "--format", "--with-tree"},
                            {"--exclude-from", "--exclude-per-directory"}});
  if (sub == "describe")
    return with_spec(args, {"", "", "", "",
                            {"--all", "--tags", "--long", "--always", "--exact-match", "--first-parent", "--contains",
                             "--dirty", "--broken"},
                            {"--abbrev", "--candidates", "--match", "--exclude", "--dirty", "--broken"}});
  if (sub == "rev-parse")
    return with_spec(args, {"q", "", "", "",
                            {"--show-toplevel", "--git-dir", "--is-inside-work-tree", "--is-inside-git-dir",
                             "--abbrev-ref", "--short", "--verify", "--quiet", "--symbolic", "--symbolic-full-name",
                             "--show-prefix", "--show-cdup", "--absolute-git-dir", "--git-common-dir",
                             "--is-bare-repository", "--all", "--branches", "--tags", "--remotes", "--show-superproject-working-tree"},
                            {"--short", "--abbrev-ref", "--git-path", "--default", "--prefix"}});
  CommandEffects out;
  out.understood = false;
  return out;
}

}  // namespace qb::session::grading
