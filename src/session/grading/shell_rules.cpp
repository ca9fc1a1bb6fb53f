#include "session/grading/shell_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/grading/nested_commands.hpp"
#include "session/grading/secret_mask.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 43> kReadOnly = {
    "ls",   "cat",   "head",  "tail",     "less",    "more",  "grep", "rg",   "ag",    "wc",    "pwd",
    "echo", "printf", "which", "whereis", "tree",    "file",  "stat", "du",   "df",    "date",  "whoami",
    "uname", "env",  "printenv", "sort",  "uniq",    "cut",   "tr",   "diff", "cmp",   "jq",    "yq",
    "basename", "dirname", "realpath", "true", "false", "test", "[",   "sleep", "awk", "sed"};
constexpr std::array<std::string_view, 34> kLocalBuild = {
    "cargo", "rustc", "rustfmt", "npm",   "npx",    "pnpm",   "yarn",   "bun",       "node",  "deno",  "tsc",
    "make",  "cmake", "go",      "python", "python3", "pytest", "ruff",  "black",     "mypy",  "eslint", "prettier",
    "jest",  "vitest", "swift",  "xcodebuild", "gradle", "mvn", "dotnet", "mix", "ruby", "bundle", "rake",
    "clippy-driver"};
constexpr std::array<std::string_view, 8> kBuildOutput = {"target", "node_modules", "dist",    "build",
                                                          ".next",  "out",          "__pycache__", ".pytest_cache"};
constexpr std::array<std::string_view, 13> kCloud = {"az",     "aws",       "fly",       "flyctl",  "gcloud",
                                                     "heroku", "helm",      "kubectl",   "netlify", "pulumi",
                                                     "terraform", "vercel", "wrangler"};
constexpr std::array<std::string_view, 6> kScriptPipes = {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh"};
// Read-only names whose operands are files they read (or list).
constexpr std::array<std::string_view, 23> kFileReaders = {
    "cat", "head", "tail", "less", "more", "grep", "rg",  "ag",   "wc", "tree", "file", "stat",
    "du",  "ls",   "sort", "uniq", "cut",  "diff", "cmp", "jq",  "yq", "awk",  "sed"};
// Variables that make a program load or run other code: the loader's libraries, the search path
// for programs, a shell's start-up file, git's helper programs and configuration, the pagers and
// editors that tools start, and the module paths and start-up options of interpreters.
constexpr std::array<std::string_view, 43> kCodeVariables = {
    "LD_PRELOAD",        "LD_LIBRARY_PATH",     "LD_AUDIT",        "PATH",
    "BASH_ENV",          "ENV",                 "GIT_EXTERNAL_DIFF", "GIT_SSH",
    "GIT_SSH_COMMAND",   "GIT_PAGER",           "GIT_EDITOR",      "GIT_SEQUENCE_EDITOR",
    "GIT_ASKPASS",       "GIT_EXEC_PATH",       "GIT_PROXY_COMMAND", "GIT_CONFIG",
    "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",   "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_TEMPLATE_DIR",  "PAGER",               "MANPAGER",        "EDITOR",
    "VISUAL",            "SSH_ASKPASS",         "SUDO_ASKPASS",    "LESSOPEN",
    "LESSCLOSE",         "PYTHONPATH",          "PYTHONHOME",      "PYTHONSTARTUP",
    "NODE_OPTIONS",      "NODE_PATH",           "PERL5LIB",        "PERLLIB",
    "PERL5OPT",          "RUBYLIB",             "RUBYOPT",         "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",     "LUA_PATH",            "LUA_CPATH"};
constexpr std::array<std::string_view, 4> kCodeVariablePrefixes = {"DYLD_", "BASH_FUNC_", "GIT_CONFIG_KEY_",
                                                                   "LUA_INIT"};
// Commands inside commands deeper than this are not followed; the line is not read with confidence.
constexpr int kMaxNesting = 16;

struct Context {
  const fs::path& folder;
  const std::optional<fs::path>& home;
};

struct SegmentRating {
  std::string key;
  Grade grade = Grade::G0;
};

// A cluster of one-letter options ("-nE"), not a long option.
bool short_cluster_has(const std::string& w, char letter) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find(letter, 1) != std::string::npos;
}

// --- the sed script reader: does a script run commands or write files? ---

class SedScript {
 public:
  explicit SedScript(std::string_view s) : s_(s) {}

  // True when the script runs a command ("e"), writes a file ("w", "W", the "w" or "e" flag of
  // "s"), or cannot be read with confidence.
  bool changes_things() {
    while (true) {
      skip_any(" \t\n;{}!");
      if (i_ >= s_.size()) return false;
      if (!skip_address()) return true;
      skip_any(" \t!");
      if (i_ >= s_.size()) return true;
      const char c = s_[i_++];
      switch (c) {
        case 's':
          if (!skip_delimited(2)) return true;
          while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}') {
            if (s_[i_] == 'w' || s_[i_] == 'e') return true;
            ++i_;
          }
          break;
        case 'y':
          if (!skip_delimited(2)) return true;
          break;
        case 'e': case 'w': case 'W':
          return true;
        case 'a': case 'i': case 'c':
          skip_text_lines();
          break;
        case 'r': case 'R': case '#':
          skip_until("\n");
          break;
        case ':': case 'b': case 't': case 'T': case 'v':
          skip_until(";\n");
          break;
        case 'q': case 'Q': case 'l': case 'L':
          skip_any(" 0123456789");
          break;
        case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N': case 'p':
        case 'P': case 'x': case 'z': case 'F':
          break;
        default:
          return true;
      }
    }
  }

 private:
  void skip_any(std::string_view chars) {
    while (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) ++i_;
  }
  void skip_until(std::string_view stops) {
    while (i_ < s_.size() && stops.find(s_[i_]) == std::string_view::npos) ++i_;
  }
  void skip_text_lines() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      ++i_;
    }
  }
  // Up to the delimiter (escapes skipped) and past it; false when it never comes.
  bool skip_part(char delim) {
    while (i_ < s_.size() && s_[i_] != delim) {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  bool skip_delimited(int parts) {
    if (i_ >= s_.size()) return false;
    const char delim = s_[i_++];
    if (delim == '\n' || delim == '\\') return false;
    for (int k = 0; k < parts; ++k)
      if (!skip_part(delim)) return false;
    return true;
  }
  bool skip_one_address() {
    if (i_ >= s_.size()) return true;
    const char c = s_[i_];
    if (c >= '0' && c <= '9') {
      skip_any("0123456789~");
    } else if (c == '$') {
      ++i_;
    } else if (c == '/') {
      ++i_;
      if (!skip_part('/')) return false;
      skip_any("IM");
    } else if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return false;
      const char delim = s_[i_++];
      if (!skip_part(delim)) return false;
      skip_any("IM");
    }
    return true;
  }
  bool skip_address() {
    if (!skip_one_address()) return false;
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      skip_any("+~");
      return skip_one_address();
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// sed that edits in place, reads its script from a file, or runs a script that runs commands
// or writes files.
bool sed_changes_things(const Words& cw) {
  std::vector<std::string> scripts;
  bool from_options = false, options = true;
  std::optional<std::string> first_positional;
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() >= 2 && w[0] == '-') {
      if (w.starts_with("--")) {
        if (w.starts_with("--in-place") || w.starts_with("--file")) return true;
        if (w.starts_with("--expression=")) {
          scripts.push_back(w.substr(13));
          from_options = true;
        } else if (w == "--expression") {
          if (k + 1 < cw.size()) scripts.push_back(cw[++k]);
          from_options = true;
        }
        continue;
      }
      if (w.find('i') != std::string::npos || w.find('f') != std::string::npos) return true;
      if (const size_t e = w.find('e'); e != std::string::npos) {
        from_options = true;
        if (e + 1 < w.size()) {
          scripts.push_back(w.substr(e + 1));
        } else if (k + 1 < cw.size()) {
          scripts.push_back(cw[++k]);
        }
      }
      continue;
    }
    if (!first_positional) first_positional = w;
  }
  if (!from_options && first_positional) scripts.push_back(*first_positional);
  for (const std::string& s : scripts)
    if (SedScript(s).changes_things()) return true;
  return false;
}

// awk whose program runs commands, writes files or pipes, or comes from a file or library.
bool awk_changes_things(const Words& cw) {
  const Words args(cw.begin() + 1, cw.end());
  for (size_t k = 0; k < args.size() && args[k] != "--"; ++k) {
    const std::string& w = args[k];
    if (w == "-F" || w == "-v") ++k;
    // -f, -i, -E, -l and the long options: a program we can't see.
    else if (w.size() >= 2 && w[0] == '-' && !w.starts_with("-F") && !w.starts_with("-v")) return true;
  }
  const Words program = positional_words(args, {"-F", "-v"}, false);
  if (program.empty()) return false;
  for (std::string_view risky : {"system", "|", ">", "getline"})
    if (program[0].find(risky) != std::string::npos) return true;
  return false;
}

// sort writing its output to a file, or sorting through a program.
bool sort_changes_things(const Words& cw) {
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    if (w == "--") break;
    if (w.starts_with("--output") || w.starts_with("--compress-program") || short_cluster_has(w, 'o')) return true;
  }
  return false;
}

// uniq with an output file: a second file operand.
bool uniq_changes_things(const Words& cw) {
  return positional_words(Words(cw.begin() + 1, cw.end()), {"-f", "-s", "-w"}, false).size() >= 2;
}

bool yq_changes_things(const Words& cw) {
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    if (w == "--") break;
    if (w.starts_with("--inplace") || short_cluster_has(w, 'i')) return true;
  }
  return false;
}

// git's read-only subcommands used in a form that changes things.
bool git_read_changes_things(const std::string& sub, const Words& cw, const Words& args) {
  constexpr std::array<std::string_view, 15> kBranchChanges = {
      "-d", "-D", "--delete", "-m", "-M", "--move", "-c", "-C", "--copy", "-f", "--force", "-u",
      "--unset-upstream", "--edit-description", "--track"};
  for (const std::string& w : cw) {
    if (w.starts_with("--output")) return true;
    if (sub == "grep" && (w == "-O" || w.starts_with("--open-files-in-pager"))) return true;
  }
  const std::string first = args.size() >= 2 ? args[1] : "";
  if (sub == "branch") {
    for (const std::string& w : cw)
      if (one_of(w, kBranchChanges) || w.starts_with("--set-upstream-to")) return true;
    const bool listing = std::any_of(cw.begin(), cw.end(), [](const std::string& w) { return w == "-l" || w == "--list"; });
    return !first.empty() && !listing;
  }
  if (sub == "remote") {
    constexpr std::array<std::string_view, 9> kRemoteChanges = {"add",      "remove",       "rm",    "rename", "set-url",
                                                                "set-head", "set-branches", "prune", "update"};
    return one_of(first, kRemoteChanges);
  }
  if (sub == "reflog") return first == "expire" || first == "delete" || first == "drop";
  return false;
}

// Whether an assignment ("NAME=value") sets a variable that makes programs load or run other code.
bool changes_what_runs(const std::string& assignment) {
  const std::string_view name = std::string_view(assignment).substr(0, assignment.find('='));
  return one_of(name, kCodeVariables) || std::any_of(kCodeVariablePrefixes.begin(), kCodeVariablePrefixes.end(),
                                                     [&](std::string_view p) { return name.starts_with(p); });
}

// A git configuration key whose value is a program to run, or a file of more configuration.
bool git_key_runs_code(std::string_view key) {
  const std::string k = lower_full(key);
  const std::string_view section = std::string_view(k).substr(0, k.find('.'));
  const std::string_view last = std::string_view(k).substr(k.rfind('.') + 1);
  constexpr std::array<std::string_view, 23> kCommandKeys = {
      "pager",   "editor", "fsmonitor", "sshcommand", "askpass",    "hookspath",       "gitproxy", "external",
      "textconv", "command", "cmd",     "clean",      "smudge",     "process",         "driver",   "program",
      "helper",  "difffilter", "packobjectshook", "path", "uploadpack", "receivepack", "defaultkeycommand"};
  return section == "pager" || section == "alias" || one_of(last, kCommandKeys);
}

// git's own options, before the subcommand, that make it run other code: a -c or --config-env
// setting of such a key, or --exec-path naming a folder of git programs.
bool git_options_run_code(const Words& cw) {
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    std::string setting;
    if ((w == "-c" || w == "--config-env") && k + 1 < cw.size()) {
      setting = cw[++k];
    } else if (w.starts_with("--config-env=")) {
      setting = w.substr(13);
    } else if (w.starts_with("-c") && w.size() > 2) {
      setting = w.substr(2);
    } else if (w.starts_with("--exec-path=")) {
      return true;
    } else if (w == "-C" || w == "--git-dir" || w == "--work-tree" || w == "--namespace") {
      ++k;
      continue;
    } else if (!w.empty() && w[0] == '-') {
      continue;
    } else {
      break;  // the subcommand
    }
    if (git_key_runs_code(std::string_view(setting).substr(0, setting.find('=')))) return true;
  }
  return false;
}

// date given a time to set: -s or --set, or an operand that is not a "+format".
bool date_sets_clock(const Words& cw) {
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    if (w == "--date" || w == "--file" || w == "--reference") {
      ++k;
    } else if (w.starts_with("--")) {
      if (w.starts_with("--set")) return true;
    } else if (w.size() >= 2 && w[0] == '-') {
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == 's') return true;
        if (w[i] == 'I') break;  // its value is attached
        if (w[i] == 'd' || w[i] == 'f' || w[i] == 'r') {
          if (i + 1 == w.size()) ++k;  // the value is the next word
          break;
        }
      }
    } else if (!w.starts_with("+")) {
      return true;
    }
  }
  return false;
}

SegmentRating rate_words(const Words& words, const Context& ctx);

// env runs the command after its own options and assignments: that command is what counts, at
// least as unknown code when an assignment changes what runs.
Grade rate_env(const Words& cw, const Context& ctx) {
  size_t k = 1;
  bool code = false;
  while (k < cw.size()) {
    const std::string& w = cw[k];
    if (w == "--") {
      ++k;
      break;
    }
    if (w.size() >= 2 && w[0] == '-') {
      if (w == "-S" || w.starts_with("--split-string") || short_cluster_has(w, 'S')) return Grade::G3;
      k += (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") ? 2 : 1;
      continue;
    }
    if (w.find('=') != std::string::npos) {
      code = code || changes_what_runs(w);
      ++k;
      continue;
    }
    break;
  }
  if (k >= cw.size()) return Grade::G0;
  const Grade grade = rate_words(Words(cw.begin() + static_cast<long>(k), cw.end()), ctx).grade;
  return code ? std::max(grade, Grade::G3) : grade;
}

// Whether some command word is one of `xs`.
bool any_word_of(const Words& cw, std::initializer_list<std::string_view> xs) {
  return std::any_of(cw.begin(), cw.end(),
                     [&](const std::string& w) { return std::find(xs.begin(), xs.end(), w) != xs.end(); });
}

// git by its subcommand.
Grade rate_git(const std::string& sub, const Words& cw, const Words& args) {
  auto any_word = [&](std::initializer_list<std::string_view> xs) { return any_word_of(cw, xs); };
  if (one_of(sub, std::array<std::string_view, 13>{"log", "diff", "show", "grep", "blame", "status", "branch",
                                                    "remote", "reflog", "ls-files", "describe", "shortlog",
                                                    "rev-parse"})) {
    if (any_word({"--ext-diff"})) return Grade::G3;  // runs the configured diff program
    return git_read_changes_things(sub, cw, args) ? Grade::G2 : Grade::G0;
  }
  if (one_of(sub, std::array<std::string_view, 8>{"add", "mv", "tag", "stash", "commit", "switch", "restore",
                                                   "worktree"}))
    return Grade::G2;
  if (sub == "checkout") return any_word({"-b", "-B"}) ? Grade::G2 : Grade::G3;
  if (sub == "push") {
    const bool force = std::any_of(cw.begin(), cw.end(),
                                   [](const std::string& w) { return w == "-f" || w.starts_with("--force"); });
    return force ? Grade::G5 : Grade::G4;
  }
  if (sub == "reset") return any_word({"--hard"}) ? Grade::G5 : Grade::G3;
  if (sub == "clean") return Grade::G5;
  return Grade::G3;
}

Grade rate_by_table(const std::string& name, const std::string& sub, const Words& cw, const Words& args,
                    const Context& ctx) {
  auto any_word = [&](std::initializer_list<std::string_view> xs) { return any_word_of(cw, xs); };
  auto resolve = [&](const std::string& w) { return resolve_tool_path(ctx.folder, w, ctx.home); };
  auto some_outside = [&] {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return !path_inside(resolve(a), ctx.folder); });
  };

  if (one_of(name, std::array<std::string_view, 9>{"su", "sudo", "doas", "dd", "mkfs", "shutdown", "diskutil",
                                                    "reboot", "launchctl"}))
    return Grade::G5;
  if (one_of(name, std::array<std::string_view, 7>{"ssh", "scp", "ftp", "telnet", "rsync", "nc", "sftp"}))
    return Grade::G4;
  if (name == "rm" || name == "rmdir") {
    if (args.empty()) return Grade::G3;
    const bool all_build_output = std::all_of(args.begin(), args.end(), [&](const std::string& a) {
      const fs::path p = resolve(a);
      if (!path_inside(p, ctx.folder)) return false;
      return std::any_of(kBuildOutput.begin(), kBuildOutput.end(),
                         [&](std::string_view out) { return path_inside(p, ctx.folder / out); });
    });
    if (all_build_output) return Grade::G2;
    const bool recursive = std::any_of(cw.begin(), cw.end(), [](const std::string& w) {
      return !w.empty() && w[0] == '-' && w.find_first_of("rR") != std::string::npos;
    });
    if (recursive) return Grade::G5;
    if (some_outside()) return Grade::G5;
    return Grade::G3;
  }
  if (name == "chmod" || name == "chown") return any_word({"-R"}) ? Grade::G5 : Grade::G3;
  if (one_of(name, std::array<std::string_view, 5>{"cp", "mv", "ln", "mkdir", "touch"}))
    return some_outside() ? Grade::G4 : Grade::G2;
  if (name == "find") return Grade::G3;
  if (name == "curl" || name == "wget" || name == "http")
    return any_word({"-X", "--data", "-d", "-F", "--upload-file", "-T"}) ? Grade::G4 : Grade::G3;
  if (name == "gh" || name == "glab") {
    if ((sub == "pr" || sub == "issue") && any_word({"status", "view", "list", "diff"})) return Grade::G2;
    return Grade::G4;
  }
  if (one_of(name, std::array<std::string_view, 4>{"apt", "apt-get", "brew", "port"}))
    return (sub == "list" || sub == "info" || sub == "search") ? Grade::G0 : Grade::G4;
  if (one_of(name, kCloud)) {
    return one_of(sub, std::array<std::string_view, 8>{"get", "logs", "plan", "list", "status", "whoami", "version",
                                                       "describe"})
               ? Grade::G3
               : Grade::G5;
  }
  if (name == "docker" || name == "podman") {
    if (sub == "ps" || sub == "logs" || sub == "images" || sub == "inspect") return Grade::G0;
    if (sub == "push" || sub == "login") return Grade::G4;
    return Grade::G3;
  }
  if (name == "git") {
    const Grade grade = rate_git(sub, cw, args);
    return git_options_run_code(cw) ? std::max(grade, Grade::G3) : grade;
  }
  if (name == "cargo") {
    if (one_of(sub, std::array<std::string_view, 4>{"yank", "login", "owner", "publish"})) return Grade::G4;
    if (one_of(sub, std::array<std::string_view, 5>{"add", "update", "search", "fetch", "install"})) return Grade::G3;
    return Grade::G2;
  }
  if (one_of(name, std::array<std::string_view, 4>{"npm", "pnpm", "yarn", "bun"})) {
    if (one_of(sub, std::array<std::string_view, 5>{"login", "publish", "adduser", "deprecate", "unpublish"}))
      return Grade::G4;
    if (one_of(sub, std::array<std::string_view, 9>{"i", "ci", "add", "dlx", "exec", "update", "create", "install",
                                                     "upgrade"}))
      return Grade::G3;
    return Grade::G2;
  }
  if (one_of(name, std::array<std::string_view, 5>{"npx", "pip", "pip3", "uv", "poetry"})) return Grade::G3;
  if (name == "sed") {
    const bool in_place = std::any_of(cw.begin(), cw.end(),
                                      [](const std::string& w) { return w.size() >= 2 && w.starts_with("-i"); });
    if (in_place) return Grade::G2;
    return sed_changes_things(cw) ? Grade::G2 : Grade::G0;
  }
  if (one_of(name, kReadOnly)) {
    // Read-only names that can still run commands or write files in some forms.
    if (name == "env") return rate_env(cw, ctx);
    if (name == "awk" && awk_changes_things(cw)) return Grade::G2;
    if (name == "sort" && sort_changes_things(cw)) return Grade::G2;
    if (name == "uniq" && uniq_changes_things(cw)) return Grade::G2;
    if (name == "yq" && yq_changes_things(cw)) return Grade::G2;
    if (name == "tree" && any_word({"-o"})) return Grade::G2;  // writes its listing to a file
    // A program run on every file searched, or as the pager.
    const bool runs_program = std::any_of(cw.begin(), cw.end(), [&](const std::string& w) {
      return (name == "rg" && (w == "--pre" || w.starts_with("--pre="))) ||
             (name == "ag" && (w == "--pager" || w.starts_with("--pager=")));
    });
    if (runs_program) return Grade::G3;
    if (name == "date" && date_sets_clock(cw)) return Grade::G4;
    return Grade::G0;
  }
  if (one_of(name, kLocalBuild)) return Grade::G2;
  return Grade::G3;
}

// The targets of a segment's output redirections, in order: ">", ">>", ">&" with a file, each with
// a file descriptor ("2>", "1>>") or "&" ("&>") before it, the target attached or the next word.
Words output_targets(const Words& words) {
  Words out;
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (w.starts_with("&")) {
      w.remove_prefix(1);
    } else {
      while (!w.empty() && w[0] >= '0' && w[0] <= '9') w.remove_prefix(1);
    }
    if (!w.starts_with(">")) continue;
    const bool duplicates = w.starts_with(">&");
    w.remove_prefix(w.starts_with(">>") || duplicates ? 2 : 1);
    std::string target(w);
    if (target.empty()) {
      if (k + 1 >= words.size()) continue;
      target = words[++k];
    }
    // ">&2" and ">&-" copy or close a descriptor.
    const bool descriptor =
        std::all_of(target.begin(), target.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    if (duplicates && descriptor) continue;
    out.push_back(std::move(target));
  }
  return out;
}

// A word as resolve_tool_path reads it, with the shell's own names of the home folder.
std::string home_expanded(std::string word) {
  for (std::string_view home : {"$HOME", "${HOME}"})
    if (word == home || (word.starts_with(home) && word[home.size()] == '/')) word = "~" + word.substr(home.size());
  return word == "~" ? "~/" : word;
}

// The words a command names as files to read: its input redirections, and for a reading command
// its operands (after the pattern, program or filter some take first) and option values given
// with "=".
Words named_files(const std::string& name, const std::string& sub, const Words& cw) {
  Words out;
  for (size_t k = 1; k < cw.size(); ++k) {
    std::string_view w = cw[k];
    if (w.starts_with("0")) w.remove_prefix(1);
    if (w == "<" && k + 1 < cw.size()) out.push_back(cw[k + 1]);
    else if (w.starts_with("<") && w.size() > 1) out.emplace_back(w.substr(1));
  }
  const bool git_files = name == "git" && (sub == "diff" || sub == "grep") && any_word_of(cw, {"--no-index"});
  if (!one_of(name, kFileReaders) && !git_files) return out;
  // git's files come after its subcommand.
  const auto from = git_files ? std::find(cw.begin() + 1, cw.end(), sub) + 1 : cw.begin() + 1;
  Words args(from, cw.end());
  for (const std::string& a : args)
    if (a.starts_with("-") && a.find('=') != std::string::npos) out.push_back(a.substr(a.find('=') + 1));
  auto given = [&](std::initializer_list<std::string_view> options, std::string_view letters) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
      if (a == "--") return false;
      if (a.starts_with("--")) {
        return std::any_of(options.begin(), options.end(), [&](std::string_view o) { return a.starts_with(o); });
      }
      return a.size() >= 2 && a[0] == '-' && letters.find(a.back()) != std::string_view::npos;
    });
  };
  std::vector<std::string> operands;
  if (name == "grep" || name == "rg" || name == "ag" || git_files) {
    const bool pattern_given = given({"--regexp", "--file"}, "ef");
    operands = positional_words(
        args, {"-e", "--regexp", "-A", "-B", "-C", "-m", "--max-count", "-g", "--glob", "-t", "--type"},
        !pattern_given && !(git_files && sub == "diff"));
  } else if (name == "awk") {
    operands = positional_words(args, {"-F", "-v"}, !given({"--file"}, "f"));
  } else if (name == "sed") {
    operands = positional_words(args, {"-e", "--expression", "-l"}, !given({"--expression", "--file"}, "ef"));
  } else if (name == "jq" || name == "yq") {
    operands = positional_words(args, {"--arg", "--argjson", "--indent"}, !given({"--from-file"}, "f"));
  } else {
    operands = positional_words(args, {}, false);
  }
  out.insert(out.end(), operands.begin(), operands.end());
  return out;
}

// grep told to recurse, and the searchers that always do.
bool searches_folders(const std::string& name, const Words& cw) {
  if (name == "rg" || name == "ag") return true;
  if (name != "grep") return false;
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    if (w == "--recursive" || w == "--dereference-recursive" || w == "--directories=recurse") return true;
    if (w == "-d" && k + 1 < cw.size() && cw[k + 1] == "recurse") return true;
    if (short_cluster_has(w, 'r') || short_cluster_has(w, 'R')) return true;
  }
  return false;
}

// The first file word that a read of would reveal secrets: the Read tool's test, and a search
// of a folder that holds the home folder (where the keys and credentials are).
std::optional<std::string> secret_read(const std::string& name, const std::string& sub, const Words& cw,
                                       const Context& ctx) {
  const bool folders = searches_folders(name, cw);
  for (const std::string& w : named_files(name, sub, cw)) {
    const fs::path p = resolve_tool_path(ctx.folder, home_expanded(w), ctx.home);
    if (read_reveals_secrets(p) || (folders && ctx.home && path_inside(*ctx.home, p))) return w;
  }
  return std::nullopt;
}

SegmentRating rate_words(const Words& words, const Context& ctx) {
  size_t first = 0;
  std::string code;  // the leading assignments that change what runs, values masked whatever they hold
  while (first < words.size()) {
    const std::string& w = words[first];
    if (w.empty() || w.find('=') == std::string::npos || w[0] == '-') break;
    if (changes_what_runs(w))
      code += fmt::format("{}{}={}", code.empty() ? "" : " ", w.substr(0, w.find('=')), kMasked);
    ++first;
  }
  const Words cw(words.begin() + static_cast<long>(first), words.end());
  if (cw.empty()) return code.empty() ? SegmentRating{"nothing", Grade::G0} : SegmentRating{code, Grade::G3};
  const size_t slash = cw[0].rfind('/');
  const std::string name = slash == std::string::npos ? cw[0] : cw[0].substr(slash + 1);
  std::string sub;
  for (size_t k = 1; k < cw.size(); ++k) {
    if (cw[k].empty() || cw[k][0] != '-') {
      sub = cw[k];
      break;
    }
  }
  const std::string key = sub.empty() ? name : name + " " + sub;
  Words args;  // the words after the command word, options left out (so args[0] is `sub`)
  for (size_t k = 1; k < cw.size(); ++k)
    if (cw[k].empty() || cw[k][0] != '-') args.push_back(cw[k]);

  for (const std::string& target : output_targets(words)) {
    if (target == "/dev/null") continue;
    const fs::path p = resolve_tool_path(ctx.folder, target, ctx.home);
    if (!path_inside(p, ctx.folder) || is_protected(p, ctx.home)) {
      return {fmt::format("writes {}, outside the project", target), Grade::G4};
    }
  }
  const Grade grade = rate_by_table(name, sub, cw, args, ctx);
  if (grade < Grade::G4) {
    if (auto secret = secret_read(name, sub, cw, ctx))
      return {fmt::format("reads {}, which may hold secrets", *secret), Grade::G4};
  }
  if (!code.empty()) return {code + " " + key, std::max(grade, Grade::G3)};
  return {key, grade};
}

std::vector<std::string> cut_segments(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  auto end_segment = [&] {
    std::string_view t = trim_white_space(current);
    if (!t.empty()) out.emplace_back(t);
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ';' || c == '\n') {
      end_segment();
    } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      end_segment();
      ++i;
    } else if (c == '|') {
      end_segment();
      if (i + 1 < text.size() && text[i + 1] == '|') ++i;
    } else {
      current += c;
    }
  }
  end_segment();
  return out;
}

// The keys of a line's simple commands in order, and the worst of them.
struct LineRating {
  std::vector<std::string> keys;
  Grade worst = Grade::G0;
  std::string worst_key;

  void add(SegmentRating r) {
    if (keys.empty() || r.grade >= worst) {
      worst = r.grade;
      worst_key = r.key;
    }
    keys.push_back(std::move(r.key));
  }
};

void rate_line(const std::string& line, const Context& ctx, LineRating& out, int depth);

// One simple command, then each command it runs in its turn, as commands of their own.
void rate_segment(const Words& words, const Context& ctx, LineRating& out, int depth) {
  out.add(rate_words(words, ctx));
  const auto command_start = std::find_if(words.begin(), words.end(), [](const std::string& w) {
    return w.empty() || w.find('=') == std::string::npos || w[0] == '-';
  });
  for (NestedCommand& nested : nested_commands(Words(command_start, words.end()))) {
    if (depth >= kMaxNesting) {
      out.add({"commands nested too deep", Grade::G3});
      return;
    }
    if (auto* inner = std::get_if<Words>(&nested)) {
      rate_segment(*inner, ctx, out, depth + 1);
    } else {
      rate_line(std::get<std::string>(nested), ctx, out, depth + 1);
    }
  }
}

// Substitutions, `$(`, `<(`, `>(` and backticks, become separators, so that what they run is
// rated as commands of the line; then the line is cut into simple commands.
void rate_line(const std::string& line, const Context& ctx, LineRating& out, int depth) {
  std::string text = line;
  for (std::string_view opening : {"$(", "<(", ">(", "`"}) text = replace_all(text, opening, ";");
  text = replace_all(text, ")", " ");
  for (const std::string& segment : cut_segments(text)) rate_segment(shell_words(segment), ctx, out, depth);
}

std::string_view reason_template(Grade g) {
  switch (g) {
    case Grade::G2: return "runs {} locally";
    case Grade::G3: return "{}: uses the network or isn't known";
    case Grade::G4: return "{}: reaches beyond this project";
    case Grade::G5: return "{}: destructive or hard to undo";
    default: return "reads only";
  }
}

}  // namespace

std::vector<std::string> positional_words(const std::vector<std::string>& args,
                                          std::initializer_list<std::string_view> value_options, bool skip_first) {
  std::vector<std::string> out;
  bool options = true;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() >= 2 && a[0] == '-') {
      if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) ++k;
      continue;
    }
    out.push_back(a);
  }
  if (skip_first && !out.empty()) out.erase(out.begin());
  return out;
}

std::vector<std::string> shell_words(const std::string& segment) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char32_t quote = 0;
  size_t i = 0;
  while (i < segment.size()) {
    const size_t at = i;
    const char32_t c = next_char(segment, i);
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word.append(segment, at, i - at);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (is_white_space(c)) {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.append(segment, at, i - at);
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

RuleOutcome rate_shell_command(const std::string& line, const fs::path& folder, const std::optional<fs::path>& home) {
  const std::string lower = lower_full(line);
  const bool script_pipe = std::any_of(kScriptPipes.begin(), kScriptPipes.end(),
                                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  if (script_pipe && (lower.find("curl") != std::string::npos || lower.find("wget") != std::string::npos)) {
    return Refusal{"runs a script downloaded from the internet"};
  }
  const auto singles = std::count(line.begin(), line.end(), '\'');
  const auto doubles = std::count(line.begin(), line.end(), '"');
  if (line.find("<<") != std::string::npos || singles % 2 == 1 || doubles % 2 == 1) {
    return RiskRating{"cmd:" + mask_secrets(first_chars(line, 40)), Grade::G3,
                      "a command Quillbarrow can't read with confidence"};
  }
  const Context ctx{folder, home};
  LineRating rating;
  rate_line(line, ctx, rating, 0);
  std::string joined;
  for (size_t k = 0; k < rating.keys.size(); ++k) joined += (k ? " | " : "") + rating.keys[k];
  const std::string reason = fmt::format(fmt::runtime(reason_template(rating.worst)), mask_secrets(rating.worst_key));
  return RiskRating{"cmd:" + mask_secrets(joined), rating.worst, reason};
}

}  // namespace qb::session::grading
