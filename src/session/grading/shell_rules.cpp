#include "session/grading/shell_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <string_view>

#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"
#include "session/grading/downloaded_scripts.hpp"
#include "session/grading/git_commands.hpp"
#include "session/grading/nested_commands.hpp"
#include "session/grading/read_only_commands.hpp"
#include "session/grading/secret_files.hpp"
#include "session/grading/secret_mask.hpp"
#include "session/grading/shell_reading.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<Argument>;

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::string_view kUnclear = "a command Quillbarrow can't read with confidence";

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
// Folders whose programs are the system's own: a command word naming one of them by its path is
// that program.
constexpr std::array<std::string_view, 6> kSystemBins = {"/bin/", "/usr/bin/", "/usr/local/bin/", "/sbin/", "/usr/sbin/",
                                                         "/usr/local/sbin/"};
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
// `set` alone, and declare, typeset, export, readonly and local without names, print the
// shell's variables (the environment among them).
bool prints_variables(std::string_view name, const std::vector<Argument>& args) {
  if (name == "set") return args.empty();
  if (name != "declare" && name != "typeset" && name != "export" && name != "readonly" && name != "local") return false;
  return std::all_of(args.begin(), args.end(), [](const Argument& a) { return a.known() && a.text().starts_with("-"); });
}

// Commands inside commands deeper than this are not followed; the line is not read with confidence.
constexpr int kMaxNesting = 16;
// The different paths one line may name that are rated; the rest are not looked at.
constexpr size_t kMaxPaths = 4096;

// One rated piece of a line: a command, or what it does to a file.
struct KeyedGrade {
  std::string key;
  Grade grade = Grade::G0;
  std::optional<std::string> reason = std::nullopt;  // its own reason; else the grade's template with the key
};

bool changes_what_runs(std::string_view name) {
  return one_of(name, kCodeVariables) || std::any_of(kCodeVariablePrefixes.begin(), kCodeVariablePrefixes.end(),
                                                     [&](std::string_view p) { return name.starts_with(p); });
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

std::string base_name(const std::string& word) {
  const size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

class LineRater {
 public:
  LineRater(const fs::path& folder, const std::optional<fs::path>& home) : folder_(folder), home_(home) {}

  std::optional<Refusal> refusal;
  std::vector<std::string> keys;
  KeyedGrade worst;
  bool any = false;

  // A line: read, checked for downloaded scripts, each command rated. False when unreadable.
  bool rate_line(std::string_view line, const std::string& cwd, int depth) {
    if (depth > kMaxNesting) {
      add({"commands nested too deep", Grade::G3, std::string(kUnclear)});
      return true;
    }
    const LineReading reading = read_shell_line(line, cwd);
    if (runs_downloaded_script(reading)) refuse("runs a script downloaded from the internet");
    note_echoed_programs(reading);
    for (const ShellCommand& c : reading.commands) rate_command(c, depth, !c.repeat);
    for (const ShellCommand& c : reading.commands) echoed_.erase(&c);
    return !reading.unreadable;
  }

 private:
  // `echo 'text' | sh`: the text a shell reads from the echo before it in a pipeline.
  void note_echoed_programs(const LineReading& reading) {
    for (const ShellCommand& c : reading.commands) {
      if (c.pipeline < 0 || c.stage == 0 || c.group || !reads_program_from_stdin(c)) continue;
      for (const ShellCommand& before : reading.commands) {
        if (before.pipeline != c.pipeline || before.stage != c.stage - 1 || before.group) continue;
        if (before.words.empty() || !before.words[0].single() || *before.words[0].single() != "echo") break;
        std::string text;
        bool known = true;
        for (size_t k = 1; k < before.words.size(); ++k)
          for (const Field& f : before.words[k].fields) {
            known = known && f.known && !(k == 1 && f.text.starts_with("-"));
            text += (text.empty() ? "" : " ") + f.text;
          }
        if (known) echoed_[&c] = text;
        break;
      }
    }
  }

  void refuse(std::string reason) {
    if (!refusal) refusal = Refusal{std::move(reason)};
  }

  void add(KeyedGrade p, bool listed = true) {
    if (!any || p.grade >= worst.grade) worst = p;
    any = true;
    if (listed) keys.push_back(std::move(p.key));
  }

  // The key of a command: its name and its first word that is not an option.
  static std::string key_of(const ShellCommand& c) {
    if (c.words.empty()) return "nothing";
    const std::string name = base_name(c.words[0].shown);
    for (size_t k = 1; k < c.words.size(); ++k) {
      const std::string& w = c.words[k].shown;
      if (w.empty() || w[0] != '-') return w.empty() ? name : name + " " + w;
    }
    return name;
  }

  fs::path resolve(const ShellCommand& c, const std::string& text) const {
    if (text.starts_with("/")) return fs::path(lexically_cleaned_text(text));
    if (c.cwd.empty()) return {};
    return fs::path(lexically_cleaned_text(c.cwd + "/" + text));
  }

  bool folder_has_git() {
    if (!git_) git_ = git_above(folder_);
    return *git_;
  }

  // The Read or Edit tool's rating of the path `text` names from `c`'s folder, once per name and
  // kind in a line; past kMaxPaths different ones, nothing more is looked at. `path` is set to the
  // resolved path (empty when it can't be resolved).
  struct RatedPath {
    fs::path path;
    RuleOutcome rating;
  };
  const RatedPath* path_rating(const ShellCommand& c, const std::string& text, bool edit) {
    // By folder, then by name: most names of a line are looked up from the same folder.
    const std::string& folder = text.starts_with("/") ? kNoFolder : c.cwd;
    if (!last_names_ || last_folder_ != folder || last_edit_ != edit) {
      last_names_ = &(edit ? edits_ : reads_)[folder];
      last_folder_ = folder;
      last_edit_ = edit;
    }
    if (auto it = last_names_->find(text); it != last_names_->end()) return &it->second;
    fs::path path = resolve(c, text);
    if (path.empty() || rated_ >= kMaxPaths) return nullptr;
    ++rated_;
    RuleOutcome r = edit ? classify_tool_call(action::Edit{path}, folder_, home_, folder_has_git())
                         : classify_tool_call(action::Read{path}, folder_, home_);
    return &last_names_->emplace(text, RatedPath{std::move(path), std::move(r)}).first->second;
  }

  // bash's /dev/tcp/host/port and /dev/udp/...: a connection, not a file.
  static bool network_path(const Argument& a) {
    return a.known() && (a.text().starts_with("/dev/tcp/") || a.text().starts_with("/dev/udp/"));
  }

  // A path under a link that an earlier command of the line made: where the link leads.
  std::string through_links(const ShellCommand& c, const std::string& text) const {
    if (links_.empty()) return text;
    const fs::path p = resolve(c, text);
    for (const auto& [link, target] : links_) {
      if (p == link) return target.string();
      if (auto rest = path_below(p, link)) return (target / *rest).string();
    }
    return text;
  }

  // Reading a file: the Read tool's rating of it.
  std::optional<KeyedGrade> read_part(const ShellCommand& c, const Argument& a, bool recursive) {
    if (a.field->pipe) return std::nullopt;
    const std::string& shown = a.word->shown;
    if (network_path(a)) return KeyedGrade{fmt::format("reads {}", shown), Grade::G4};
    if (a.known() && !links_.empty()) {
      const Field linked{through_links(c, a.text())};
      if (linked.text != a.text()) return read_part(c, Argument{&linked, a.word}, recursive);
    }
    const RatedPath* r = a.known() ? path_rating(c, a.text(), false) : nullptr;
    if (!r && (!a.known() || resolve(c, a.text()).empty()))
      return KeyedGrade{fmt::format("reads {} outside the project", shown), Grade::G2,
                  fmt::format("reads {} outside the project", shown)};
    if (!r) return KeyedGrade{fmt::format("reads {}", shown), Grade::G3, std::string(kUnclear)};
    const fs::path& p = r->path;
    const bool home_inside = recursive && home_ && (path_inside(*home_, p) || path_inside(canonical_or_same(*home_), canonical_or_same(p)));
    const RiskRating& rating = std::get<RiskRating>(r->rating);
    if (rating.grade >= Grade::G4 || home_inside)
      return KeyedGrade{fmt::format("reads {}, which may hold secrets", shown), Grade::G4};
    if (rating.grade == Grade::G2) {
      const std::string text = fmt::format("reads {} outside the project", shown);
      return KeyedGrade{text, Grade::G2, text};
    }
    return std::nullopt;
  }

  // Writing a file: the Edit tool's rating of it (a protected file is refused).
  std::optional<KeyedGrade> write_part(const ShellCommand& c, const Argument& a) {
    if (a.field->pipe) return std::nullopt;
    const std::string& shown = a.word->shown;
    if (a.known() && (a.text() == "/dev/null" || a.text() == "/dev/stdout" || a.text() == "/dev/stderr"))
      return std::nullopt;
    const std::string outside = fmt::format("writes {}, outside the project", shown);
    if (network_path(a)) return KeyedGrade{outside, Grade::G4};
    if (a.known() && !links_.empty()) {
      const Field linked{through_links(c, a.text())};
      if (linked.text != a.text()) return write_part(c, Argument{&linked, a.word});
    }
    const RatedPath* r = a.known() ? path_rating(c, a.text(), true) : nullptr;
    if (!r) return KeyedGrade{outside, Grade::G4};
    if (const auto* refused = std::get_if<Refusal>(&r->rating)) {
      refuse(refused->reason);
      return KeyedGrade{outside, Grade::G5};
    }
    const RiskRating& rating = std::get<RiskRating>(r->rating);
    if (rating.grade >= Grade::G4) return KeyedGrade{outside, Grade::G4};
    return KeyedGrade{fmt::format("writes {}", shown), rating.grade, rating.reason};
  }

  // A command's own rating (its name, options, what it runs), and the worst of what it does to
  // files and secrets; the effect stands for the command only when it is worse.
  struct Rated {
    KeyedGrade own;
    std::optional<KeyedGrade> effect;
    KeyedGrade result() const { return effect && effect->grade > own.grade ? *effect : own; }
  };

  static void raise(std::optional<KeyedGrade>& to, std::optional<KeyedGrade> p) {
    if (p && (!to || p->grade > to->grade)) to = std::move(p);
  }

  static void raise_unclear(Rated& r) {
    KeyedGrade& to = r.own;
    if (to.grade < Grade::G3) to = KeyedGrade{to.key, Grade::G3, std::string(kUnclear)};
    else if (to.grade == Grade::G3 && !to.reason) to.reason = std::string(kUnclear);
  }
  static void raise_own(Rated& r, Grade g) {
    if (g <= r.own.grade) return;
    r.own.grade = g;
    if (g > Grade::G3) r.own.reason.reset();
  }

  void rate_redirects(const ShellCommand& c, Rated& part) {
    for (const ShellRedirect& r : c.redirects) {
      if (r.feeds_text()) {
        if (r.target.secret()) raise(part.effect, KeyedGrade{"reads the environment, which may hold secrets", Grade::G4});
        continue;
      }
      if (r.op == ">&-" || r.op == "<&-") continue;
      const bool duplicate = r.op == ">&" || r.op == "<&";
      const Args targets = [&] {
        Args out;
        for (const Field& f : r.target.fields) out.push_back(Argument{&f, &r.target});
        return out;
      }();
      if (targets.size() != 1 && !duplicate) raise_unclear(part);  // bash: an ambiguous redirect
      for (const Argument& t : targets) {
        if (duplicate && t.known() &&
            (t.text() == "-" || std::all_of(t.text().begin(), t.text().end(), [](char ch) { return ch >= '0' && ch <= '9'; })))
          continue;
        if (r.target.secret()) raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", r.target.shown), Grade::G4});
        const bool writes = r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>" || r.op == "<>" || r.op == ">&";
        const bool reads = r.op == "<" || r.op == "<>" || r.op == "<&";
        if (writes) raise(part.effect, write_part(c, t));
        if (reads) raise(part.effect, read_part(c, t, false));
      }
    }
  }

  // A command made of some of another's arguments (what a wrapper runs).
  static ShellCommand nested(const ShellCommand& c, const Args& args, size_t from, size_t to, bool more) {
    ShellCommand out;
    out.cwd = c.cwd;
    out.pipeline = c.pipeline;
    out.stage = c.stage;
    for (size_t k = from; k < to && k < args.size(); ++k) {
      ShellWord w;
      w.shown = args[k].word->shown;
      w.fields = {*args[k].field};
      w.literal = args[k].word->literal;
      out.words.push_back(std::move(w));
    }
    if (more) {
      ShellWord w;
      w.shown = "";
      w.fields = {Field{"", false}};
      out.words.push_back(std::move(w));
    }
    return out;
  }

  // The command line a command is given to run (sh -c, eval, watch...), rated as a line of its own.
  void rate_nested_line(const ShellCommand& c, const NestedRun& run, int depth, Rated& part) {
    std::string line;
    bool known = true;
    if (run.line) {
      known = run.line->known();
      line = run.line->text();
    } else {
      for (size_t k = 0; k < run.line_parts.size(); ++k) {
        known = known && run.line_parts[k].known();
        line += (k ? " " : "") + run.line_parts[k].text();
      }
    }
    if (!known) {
      raise_unclear(part);
      return;
    }
    if (!rate_line(line, c.cwd, depth + 1)) add({line, Grade::G3, std::string(kUnclear)});
  }

  // env: options and assignments, then the command it runs (rated after env's own part); alone
  // it prints the environment.
  struct EnvRun {
    std::optional<ShellCommand> command;
    std::optional<NestedRun> line;
  };
  EnvRun read_env(const ShellCommand& c, const Args& args, Rated& part) {
    EnvRun out;
    size_t k = 0;
    std::string cwd = c.cwd;
    bool code = false;
    while (k < args.size()) {
      const Argument& a = args[k];
      if (!a.known()) {
        raise_unclear(part);
        return out;
      }
      const std::string& w = a.text();
      if (w == "--") {
        ++k;
        break;
      }
      if (w == "-S" || w == "--split-string" || (w.starts_with("-") && !w.starts_with("--") && w.find('S') != std::string::npos)) {
        if (k + 1 < args.size()) {
          NestedRun run{NestedRun::Kind::line};
          run.line = &args[k + 1];
          out.line = run;
        }
        return out;
      }
      if (w == "-C" || w == "--chdir") {
        cwd.clear();
        if (k + 1 < args.size() && args[k + 1].known()) {
          std::error_code ec;
          const fs::path p = resolve(c, args[k + 1].text());
          if (!p.empty() && fs::is_directory(p, ec)) cwd = fs::canonical(p, ec).string();
        }
        k += 2;
        continue;
      }
      if (w == "-u" || w == "--unset") {
        k += 2;
        continue;
      }
      if (w == "-i" || w == "--ignore-environment" || w == "-0" || w == "--null" || w == "-" || w == "-v" ||
          w == "--debug") {
        ++k;
        continue;
      }
      if (w.starts_with("-")) {
        raise_unclear(part);
        ++k;
        continue;
      }
      if (w.find('=') != std::string::npos) {
        code = code || changes_what_runs(w.substr(0, w.find('=')));
        ++k;
        continue;
      }
      break;
    }
    if (code) raise_unclear(part);
    if (k >= args.size()) {
      raise(part.effect, KeyedGrade{"reads the environment, which may hold secrets", Grade::G4});
      return out;
    }
    out.command = nested(c, args, k, args.size(), false);
    out.command->cwd = cwd;
    return out;
  }

  // The commands that are not read-only, by name and first word, and the files they name.
  Grade rate_by_table(const std::string& name, const std::string& sub, const ShellCommand& c, const Args& args,
                      Rated& part) {
    auto any_word = [&](std::initializer_list<std::string_view> xs) {
      return std::any_of(args.begin(), args.end(), [&](const Argument& a) {
        return a.known() && std::find(xs.begin(), xs.end(), a.text()) != xs.end();
      });
    };
    auto operands = [&] {
      Args out;
      bool options = true;
      for (const Argument& a : args) {
        if (options && a.known() && a.text() == "--") {
          options = false;
          continue;
        }
        if (options && a.known() && !a.text().empty() && a.text()[0] == '-') continue;
        out.push_back(a);
      }
      return out;
    };
    if (one_of(name, std::array<std::string_view, 9>{"su", "sudo", "doas", "dd", "mkfs", "shutdown", "diskutil",
                                                      "reboot", "launchctl"}))
      return Grade::G5;
    if (one_of(name, std::array<std::string_view, 7>{"ssh", "scp", "ftp", "telnet", "rsync", "nc", "sftp"}))
      return Grade::G4;
    if (name == "rm" || name == "rmdir") {
      const Args files = operands();
      if (files.empty()) return Grade::G3;
      bool all_build_output = true, outside = false;
      for (const Argument& a : files) {
        const fs::path p = a.known() ? resolve(c, a.text()) : fs::path();
        if (!p.empty() && (is_protected(p, home_) || is_protected(canonical_or_same(p), home_)))
          refuse(fmt::format("{} is protected (agent and Quillbarrow settings, keys, memory)", p.string()));
        const bool inside = !p.empty() && path_inside(p, folder_) && path_inside(canonical_or_same(p), canonical_or_same(folder_));
        outside = outside || !inside;
        all_build_output = all_build_output && inside && std::any_of(kBuildOutput.begin(), kBuildOutput.end(), [&](std::string_view out) {
                             return path_inside(p, folder_ / out);
                           });
      }
      if (all_build_output) return Grade::G2;
      const bool recursive = std::any_of(args.begin(), args.end(), [](const Argument& a) {
        return !a.known() || (!a.text().empty() && a.text()[0] == '-' && a.text().find_first_of("rR") != std::string::npos);
      });
      if (recursive || outside) return Grade::G5;
      return Grade::G3;
    }
    if (name == "chmod" || name == "chown") return any_word({"-R", "--recursive"}) ? Grade::G5 : Grade::G3;
    if (one_of(name, std::array<std::string_view, 5>{"cp", "mv", "ln", "mkdir", "touch"})) {
      // cp reads its sources; mv takes them away; each writes its destination (mkdir and touch
      // every operand). Outside the project: G4; a protected place is refused.
      const Args files = operands();
      if (any_word({"-t", "--target-directory"}) || std::any_of(args.begin(), args.end(), [](const Argument& a) {
            return a.known() && a.text().starts_with("--target-directory=");
          }))
        raise_unclear(part);
      const bool recursive = any_word({"-r", "-R", "-a", "--recursive", "--archive"});
      bool outside = false;
      for (size_t k = 0; k < files.size(); ++k) {
        const bool last = k + 1 == files.size();
        const bool written = name == "mv" || name == "mkdir" || name == "touch" || last;
        if (name == "cp" && !last) raise(part.effect, read_part(c, files[k], recursive));
        if (!written || (name == "ln" && files.size() == 1)) continue;
        const std::optional<KeyedGrade> w = write_part(c, files[k]);
        if (w && w->grade >= Grade::G4) outside = true;
      }
      if (name == "ln" && !files.empty()) note_link(c, files);
      return outside ? Grade::G4 : Grade::G2;
    }
    if (name == "find") return Grade::G3;
    if (name == "curl" || name == "wget" || name == "http") {
      for (size_t k = 0; k < args.size(); ++k) {
        if (!args[k].known()) continue;
        const std::string& w = args[k].text();
        const bool output = (name == "curl" && (w == "-o" || w == "--output" || w == "-D" || w == "--dump-header" ||
                                                w == "-c" || w == "--cookie-jar" || w == "--trace" ||
                                                w == "--trace-ascii" || w == "--stderr" || w == "--libcurl")) ||
                            (name == "wget" && (w == "-O" || w == "--output-document" || w == "-o" ||
                                                w == "--output-file" || w == "-a" || w == "--append-output"));
        if (output && k + 1 < args.size()) raise(part.effect, write_part(c, args[k + 1]));
      }
      return any_word({"-X", "--data", "-d", "-F", "--upload-file", "-T"}) ? Grade::G4 : Grade::G3;
    }
    if (name == "gh" || name == "glab") {
      if ((sub == "pr" || sub == "issue") && any_word({"status", "view", "list", "diff"})) return Grade::G2;
      return Grade::G4;
    }
    if (one_of(name, std::array<std::string_view, 4>{"apt", "apt-get", "brew", "port"}))
      return (sub == "list" || sub == "info" || sub == "search") && args.size() <= 3 ? Grade::G0 : Grade::G4;
    if (one_of(name, kCloud)) {
      return one_of(sub, std::array<std::string_view, 8>{"get", "logs", "plan", "list", "status", "whoami", "version",
                                                         "describe"})
                 ? Grade::G3
                 : Grade::G5;
    }
    if (name == "docker" || name == "podman") {
      if (sub == "ps" || sub == "logs" || sub == "images" || sub == "inspect") {
        // Their options only, and no other daemon (-H, --context).
        const bool plain = !args.empty() && args[0].known() && args[0].text() == sub &&
                           std::all_of(args.begin() + 1, args.end(), [](const Argument& a) {
                             if (!a.known()) return false;
                             const std::string& w = a.text();
                             return !w.starts_with("-") || w == "-a" || w == "--all" || w == "-q" || w == "--quiet" ||
                                    w == "-n" || w == "--last" || w == "-l" || w == "--latest" || w == "--no-trunc" ||
                                    w == "-s" || w == "--size" || w == "-f" || w == "--follow" || w == "-t" ||
                                    w == "--timestamps" || w.starts_with("--tail") || w.starts_with("--since") ||
                                    w.starts_with("--until") || w.starts_with("--format") || w.starts_with("--filter") ||
                                    w == "--details";
                           });
        if (!plain) raise_unclear(part);
        return Grade::G0;
      }
      if (sub == "push" || sub == "login") return Grade::G4;
      return Grade::G3;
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
    if (name == "tee") {
      // Writes what it reads to every file it names.
      for (const Argument& a : operands()) raise(part.effect, write_part(c, a));
      for (const Argument& a : args)
        if (a.known() && a.text().starts_with("-") && a.text() != "-a" && a.text() != "--append" && a.text() != "-i" &&
            a.text() != "--ignore-interrupts" && a.text() != "-p")
          raise_unclear(part);
      return Grade::G0;
    }
    if (one_of(name, kLocalBuild)) return Grade::G2;
    if (name == "perl") {
      // perl -i edits the files it is given in place: every operand but the -e program.
      bool in_place = false, skip = false;
      for (const Argument& a : args) {
        if (skip) {
          skip = false;
          continue;
        }
        if (!a.known()) continue;
        const std::string& w = a.text();
        if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
          const size_t i = w.find('i'), e = w.find_first_of("eE");
          if (i != std::string::npos && (e == std::string::npos || i < e)) in_place = true;
          if (e != std::string::npos && e + 1 == w.size()) skip = true;
          continue;
        }
        if (in_place) raise(part.effect, write_part(c, a));
      }
    }
    // A command grading doesn't know: an argument that names a secret file may be read.
    for (const Argument& a : args) {
      if (!a.known() || a.text().empty() || a.text()[0] == '-') continue;
      const fs::path p = resolve(c, a.text());
      std::error_code ec;
      if (!p.empty() && fs::exists(p, ec) && read_reveals_secrets(p))
        raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", a.word->shown), Grade::G4});
    }
    return Grade::G3;
  }

  // ln target [link]: later commands of the line that name the link reach the target.
  void note_link(const ShellCommand& c, const Args& files) {
    if (!files.front().known() || !files.back().known()) return;
    const std::string& target = files.front().text();
    fs::path link = resolve(c, files.size() == 1 ? fs::path(target).filename().string() : files.back().text());
    std::error_code ec;
    if (files.size() > 1 && fs::is_directory(link, ec)) link /= fs::path(target).filename();
    if (link.empty()) return;
    fs::path to = target.starts_with("/") ? fs::path(target) : link.parent_path() / target;
    links_.emplace_back(link, fs::path(lexically_cleaned_text(to.native())));
  }

  // What a read-only command does, with the command lines it runs added to `lines`.
  void rate_effects(const ShellCommand& c, CommandEffects& e, Rated& part, std::vector<std::string>& lines) {
    if (!e.understood) raise_unclear(part);
    for (const Argument& a : e.reads) raise(part.effect, read_part(c, a, e.recursive));
    for (const Argument& a : e.writes) raise(part.effect, write_part(c, a));
    if (e.runs_unknown) raise_unclear(part);
    if (e.reads_environment) raise(part.effect, KeyedGrade{"reads the environment, which may hold secrets", Grade::G4});
    if (e.sets_clock) raise_own(part, Grade::G4);
    lines.insert(lines.end(), e.runs.begin(), e.runs.end());
  }

  void rate_git(const ShellCommand& c, const Args& args, Rated& part, std::vector<std::string>& lines) {
    const GitReading g = read_git(args);
    if (!g.understood) raise_unclear(part);
    if (g.runs_code) raise_unclear(part);
    for (const Argument& f : g.folders) raise(part.effect, read_part(c, f, false));
    if (g.sub.empty()) return;
    const Args rest(args.begin() + static_cast<long>(g.sub_at) + 1, args.end());
    const Grade grade = git_subcommand_grade(g.sub, rest);
    raise_own(part, grade);
    if (is_read_only_git(g.sub) && grade == Grade::G0) {
      // A repository other than the session's own is read outside the project.
      CommandEffects e = git_read_effects(g.sub, rest);
      rate_effects(c, e, part, lines);
    }
  }

  void rate_command(const ShellCommand& c, int depth, bool listed) {
    if (depth > kMaxNesting) {
      add({"commands nested too deep", Grade::G3, std::string(kUnclear)}, listed);
      return;
    }
    Rated part{KeyedGrade{key_of(c), Grade::G0, std::nullopt}, std::nullopt};
    if (c.unclear) raise_unclear(part);
    rate_redirects(c, part);
    // Secrets printed: a variable that may hold one, given to the command as a word.
    for (size_t k = 1; k < c.words.size(); ++k)
      if (c.words[k].secret()) raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", c.words[k].shown), Grade::G4});

    if (c.group) {
      if (part.effect || part.own.grade > Grade::G0) add(part.result(), listed);
      return;
    }
    std::string code;
    for (const ShellAssignment& a : c.assignments)
      if (changes_what_runs(a.name)) code += fmt::format("{}{}={}", code.empty() ? "" : " ", a.name, kMasked);
    if (c.words.empty()) {
      part.own.key = "nothing";
      if (!code.empty()) part.own = KeyedGrade{code, std::max(part.own.grade, Grade::G3), part.own.reason};
      add(part.result(), listed);
      return;
    }
    const std::string* word = c.words[0].single();
    std::string name = word ? base_name(*word) : base_name(c.words[0].shown);
    if (!word) {
      raise_unclear(part);
    } else if (word->find('/') != std::string::npos) {
      // A program named by its path: the system's own, or one grading can't know.
      const bool system = std::any_of(kSystemBins.begin(), kSystemBins.end(), [&](std::string_view bin) {
        return word->starts_with(bin) && word->find('/', bin.size()) == std::string::npos;
      });
      if (!system) raise_unclear(part);
    }
    const Args args = arguments_of(c);
    std::string sub;
    for (const Argument& a : args) {
      if (!a.known() || a.text().empty() || a.text()[0] != '-') {
        sub = a.known() ? a.text() : "";
        break;
      }
    }
    if (c.function_call) {
      // Its body was rated where the function was defined.
    } else if (c.keyword) {
      raise_own(part, Grade::G3);
    } else if (const Unwrapped u = nested_commands(name, args); u.wrapper) {
      if (name == "find") raise_own(part, Grade::G3);
      if (!u.understood) raise_unclear(part);
      for (const Argument& w : u.writes) raise(part.effect, write_part(c, w));
      for (const Argument& r : u.reads) raise(part.effect, read_part(c, r, false));
      if (u.typescript) {
        const Field file{"typescript"};
        ShellWord shown;
        shown.shown = "typescript";
        raise(part.effect, write_part(c, Argument{&file, &shown}));
      }
      finish(part, code, listed);
      for (const NestedRun& run : u.runs) {
        if (run.kind == NestedRun::Kind::words) {
          rate_command(nested(c, args, run.from, run.to, run.more_arguments), depth + 1, listed);
        } else {
          Rated inner{KeyedGrade{part.own.key, Grade::G0, std::nullopt}, std::nullopt};
          rate_nested_line(c, run, depth, inner);
          if (inner.own.grade > Grade::G0) add(inner.own, false);
        }
      }
      return;
    } else if (name == "env") {
      EnvRun run = read_env(c, args, part);
      finish(part, code, listed);
      if (run.command) rate_command(*run.command, depth + 1, listed);
      if (run.line) {
        Rated inner{KeyedGrade{part.own.key, Grade::G0, std::nullopt}, std::nullopt};
        rate_nested_line(c, *run.line, depth, inner);
        if (inner.own.grade > Grade::G0) add(inner.own, false);
      }
      return;
    }
    // The command lines it runs (sed's e, a shell's script from a here-document), rated after it.
    std::vector<std::string> lines;
    if (c.function_call || c.keyword) {
      // Rated above.
    } else if (name == "git") {
      rate_git(c, args, part, lines);
    } else if (is_read_only_command(name)) {
      CommandEffects e = read_only_effects(name, args);
      rate_effects(c, e, part, lines);
    } else {
      raise_own(part, rate_by_table(name, sub, c, args, part));
      if (prints_variables(name, args))
        raise(part.effect, KeyedGrade{"reads the environment, which may hold secrets", Grade::G4});
    }
    if (reads_program_from_stdin(c)) {
      // Its program comes from standard input: a here-document or here-string a shell reads is
      // rated as a line; any other program there is one grading can't see.
      const bool shell = is_shell(name);
      bool fed = false;
      for (const ShellRedirect& r : c.redirects) {
        if (!r.feeds_text() && r.op != "<") continue;
        fed = true;
        auto text = r.target.single();
        if (shell && r.feeds_text() && text) lines.push_back(*text);
        else raise_unclear(part);
      }
      if (!fed && c.pipeline >= 0 && c.stage > 0) {
        const auto echoed = echoed_.find(&c);
        if (shell && echoed != echoed_.end()) lines.push_back(echoed->second);
        else raise_unclear(part);
      }
    }
    finish(part, code, listed);
    for (const std::string& line : lines) {
      if (!rate_line(line, c.cwd, depth + 1)) add({line, Grade::G3, std::string(kUnclear)}, false);
    }
  }

  void finish(Rated& part, const std::string& code, bool listed) {
    if (!code.empty()) {
      part.own.key = code + " " + part.own.key;
      raise_own(part, Grade::G3);
    }
    add(part.result(), listed);
  }

  const fs::path& folder_;
  const std::optional<fs::path>& home_;
  std::optional<bool> git_;
  std::map<const ShellCommand*, std::string> echoed_;
  // Rated paths by folder ("" for absolute names) and name.
  std::unordered_map<std::string, std::unordered_map<std::string, RatedPath>> reads_, edits_;
  std::string last_folder_;
  bool last_edit_ = false;
  std::unordered_map<std::string, RatedPath>* last_names_ = nullptr;
  size_t rated_ = 0;
  static inline const std::string kNoFolder;
  std::vector<std::pair<fs::path, fs::path>> links_;  // links made by the line: (link, target)
};

}  // namespace

RuleOutcome rate_shell_command(const std::string& line, const fs::path& folder, const std::optional<fs::path>& home) {
  // The patterns are ASCII, and no other letter lower-cases to one of theirs.
  auto has = [&](std::string_view pattern) {
    return std::search(line.begin(), line.end(), pattern.begin(), pattern.end(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           }) != line.end();
  };
  const bool script_pipe = std::any_of(kScriptPipes.begin(), kScriptPipes.end(), has);
  if (script_pipe && (has("curl") || has("wget"))) {
    return Refusal{"runs a script downloaded from the internet"};
  }
  const RiskRating unreadable{"cmd:" + mask_secrets(first_chars(line, 40)), Grade::G3, std::string(kUnclear)};
  if (line.size() > kMaxShellLine) return unreadable;
  LineRater rater(folder, home);
  const bool readable = rater.rate_line(line, folder.string(), 0);
  if (rater.refusal) return *rater.refusal;
  const KeyedGrade& worst = rater.worst;
  const std::string reason = worst.reason ? mask_secrets(*worst.reason)
                                          : fmt::format(fmt::runtime(reason_template(worst.grade)), mask_secrets(worst.key));
  if (!readable) {
    if (worst.grade <= Grade::G3) return unreadable;
    return RiskRating{unreadable.signature, worst.grade, reason};
  }
  std::string joined;
  for (size_t k = 0; k < rater.keys.size(); ++k) joined += (k ? " | " : "") + rater.keys[k];
  return RiskRating{"cmd:" + mask_secrets(joined), worst.grade, reason};
}

}  // namespace qb::session::grading
