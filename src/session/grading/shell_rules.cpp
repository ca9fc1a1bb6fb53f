#include "session/grading/shell_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"
#include "session/grading/command_table.hpp"
#include "session/grading/downloaded_scripts.hpp"
#include "session/grading/environment_names.hpp"
#include "session/grading/git_commands.hpp"
#include "session/grading/nested_commands.hpp"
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

constexpr std::array<std::string_view, 8> kBuildOutput = {"target", "node_modules", "dist",    "build",
                                                          ".next",  "out",          "__pycache__", ".pytest_cache"};
constexpr std::array<std::string_view, 6> kScriptPipes = {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh"};
// Folders whose programs are the system's own: a command word naming one of them by its path is
// that program.
constexpr std::array<std::string_view, 6> kSystemBins = {"/bin/", "/usr/bin/", "/usr/local/bin/", "/sbin/", "/usr/sbin/",
                                                         "/usr/local/sbin/"};
// The longest shown word a key holds; longer ones are cut, with a digest to tell them apart.
constexpr size_t kMaxKeyWord = 256;
// The longest signature kept: the grade log and trust.json hold one per call.
constexpr size_t kMaxSignature = 1024;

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
// A line of at least twice this many commands is rated on threads, a run of about this many or
// more each.
constexpr size_t kCommandsPerThread = 256;

// One rated piece of a line: a command, or what it does to a file.
struct KeyedGrade {
  std::string key;
  Grade grade = Grade::G0;
  std::optional<std::string> reason = std::nullopt;  // its own reason; else the grade's template with the key
  std::string signature = {};  // its part of the line's signature, when that is more than the key
};

// A variable whose value commands may read from the environment: a name with a capital letter,
// one set in this process's environment, or one of the lower-case names programs read.
bool environment_like(const std::string& name) {
  const bool capital = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return capital || std::getenv(name.c_str()) || name.ends_with("_proxy") || name.starts_with("npm_config_");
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

// A word as keys and reasons show it: bounded.
std::string shown(const std::string& text) { return bounded_text(text, kMaxKeyWord); }

class LineRater {
 public:
  // With `hide`, the credentials the line gives are hidden (hidden_value) before its commands are
  // rated, so that no key, signature or reason holds one.
  LineRater(const fs::path& folder, const std::optional<fs::path>& home, bool hide)
      : folder_(folder), home_(home), hide_(hide) {}

  std::optional<Refusal> refusal;
  // The line's signature, a piece per command: as the key alone, and with what trust must tell
  // apart (see signed_result). Only a line of G1 to G3 can be trusted, so only there is the
  // second used; the others keep their keys.
  std::vector<std::pair<std::string, std::string>> pieces;
  KeyedGrade worst;
  bool any = false;

  // A line: read, checked for downloaded scripts, each command rated. False when unreadable.
  bool rate_line(std::string_view line, const std::string& cwd, int depth) {
    if (depth > kMaxNesting) {
      add({"commands nested too deep", Grade::G3, std::string(kUnclear)});
      return true;
    }
    LineReading reading = read_shell_line(line, cwd);
    // The credentials to hide are found while the downloaded scripts are traced (on a thread of
    // their own for a long line), and hidden after it: the trace reads the line as written.
    std::vector<Hiding> hidings;
    const bool beside = hide_ && depth == 0 && reading.commands.size() >= 2 * kCommandsPerThread;
    const bool downloaded = beside ? traced_beside(reading, hidings) : runs_downloaded_script(reading);
    if (downloaded) refuse("runs a script downloaded from the internet");
    if (hide_ && !beside) hidings = hidings_of(reading);
    hide(reading, hidings);
    const LineReading* outer = reading_;
    reading_ = &reading;
    note_echoed_programs(reading);
    size_t last_command = 0;  // one past the last command that runs a program
    for (size_t k = 0; k < reading.commands.size(); ++k)
      if (!reading.commands[k].words.empty()) last_command = k + 1;
    if (depth > 0 || !rate_on_threads(reading, last_command))
      rate_commands(reading, 0, reading.commands.size(), last_command, depth);
    for (const ShellCommand& c : reading.commands) echoed_.erase(&c);
    reading_ = outer;
    // What the grammar left unread runs all the same.
    for (const std::string& hidden : reading.hidden)
      if (!rate_line(hidden, cwd, depth + 1)) add({shown(hidden), Grade::G3, std::string(kUnclear)}, false);
    return !reading.unreadable;
  }

  size_t hidden = 0;  // the words whose credentials were hidden

 private:
  // The commands of `reading` from `from` up to `to`, in order.
  void rate_commands(const LineReading& reading, size_t from, size_t to, size_t last_command, int depth) {
    for (size_t k = from; k < to; ++k) {
      commands_follow_ = k + 1 < last_command;
      rate_command(reading.commands[k], depth, !reading.commands[k].repeat);
    }
  }

  // A long line's commands rated on threads, a run of them by a rater of its own each, and what
  // they found put together in the line's order: the pieces in order, the first refusal, the
  // last of the worst grades, the paths rated. That is what rating them in order finds, as a
  // command's rating depends on the commands before it only through the links they make and
  // the kMaxPaths paths rated; when a run made a link, the runs rated as many paths, a run
  // failed or no thread could be had, nothing is kept and false is returned.
  bool rate_on_threads(const LineReading& reading, size_t last_command) {
    const size_t n = reading.commands.size();
    const size_t count = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n / kCommandsPerThread);
    if (count < 2) return false;
    std::vector<std::unique_ptr<LineRater>> raters;
    std::vector<std::exception_ptr> failures(count);
    SharedPaths shared;
    for (size_t k = 0; k < count; ++k) {
      raters.push_back(std::make_unique<LineRater>(folder_, home_, hide_));
      raters.back()->echoed_ = echoed_;
      raters.back()->reading_ = &reading;
      raters.back()->shared_ = &shared;
    }
    bool started = true;
    {
      auto run = [&](size_t k) {
        try {
          raters[k]->rate_commands(reading, n * k / count, n * (k + 1) / count, last_command, 0);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      };
      async::ThreadGroup threads;
      try {
        for (size_t k = 1; k < count; ++k) threads.spawn([&run, k] { run(k); });
      } catch (const Error&) {
        started = false;  // the ones started are joined, the line rated in order
      }
      // The first run on this thread, which would otherwise only wait.
      if (started) run(0);
      threads.join_all();
    }
    for (size_t k = 0; k < count; ++k) {
      if (failures[k]) return false;  // rated in order, it fails there again
      if (!raters[k]->links_.empty()) return false;
    }
    if (!started || shared.rated >= kMaxPaths) return false;
    for (const std::unique_ptr<LineRater>& r : raters) take(*r);
    for (auto [mine, theirs] : {std::pair{&reads_, &shared.reads}, std::pair{&edits_, &shared.edits}})
      for (auto& [folder, names] : *theirs)
        for (auto& [name, rated] : names)
          if ((*mine)[folder].emplace(name, std::move(rated)).second) ++rated_;
    return true;
  }

  // What a rater of the commands after this one's found, as if this one had rated them.
  void take(LineRater& r) {
    if (!refusal) refusal = std::move(r.refusal);
    pieces.insert(pieces.end(), std::make_move_iterator(r.pieces.begin()), std::make_move_iterator(r.pieces.end()));
    if (r.any && (!any || r.worst.grade >= worst.grade)) worst = std::move(r.worst);
    any = any || r.any;
    hidden += r.hidden;
  }

  // A word of a command whose credentials are hidden: an assignment's value or a word, whole
  // (the credential an option takes) or the parts hidden_word finds.
  struct Hiding {
    size_t command = 0;
    bool assignment = false;
    size_t at = 0;
    bool whole = false;
    std::optional<std::string> shown = std::nullopt;
    std::vector<std::pair<size_t, std::string>> fields = {};
  };

  // The credentials the line gives; nothing is changed yet.
  static std::vector<Hiding> hidings_of(const LineReading& reading) {
    std::vector<Hiding> out;
    for (size_t i = 0; i < reading.commands.size(); ++i) {
      const ShellCommand& c = reading.commands[i];
      for (size_t k = 0; k < c.assignments.size(); ++k)
        if (secret_shaped(c.assignments[k].name)) out.push_back(Hiding{i, true, k, true});
      if (c.words.empty()) continue;
      const std::string name = base_name(c.words[0].single() ? *c.words[0].single() : c.words[0].shown);
      bool credential_next = false;
      for (size_t k = 1; k < c.words.size(); ++k) {
        const ShellWord& w = c.words[k];
        if (credential_next) {
          out.push_back(Hiding{i, false, k, true});
          credential_next = false;
          continue;
        }
        credential_next = w.single() && takes_credential(name, *w.single());
        Hiding h{i, false, k, false, hidden_word(name, w.shown)};
        for (size_t f = 0; f < w.fields.size(); ++f) {
          if (!w.fields[f].known) continue;
          if (std::optional<std::string> text = hidden_word(name, w.fields[f].text)) h.fields.emplace_back(f, std::move(*text));
        }
        if (h.shown || !h.fields.empty()) out.push_back(std::move(h));
      }
    }
    return out;
  }

  // The credentials hidden (hidden_value), so that no key, signature or reason holds one.
  void hide(LineReading& reading, std::vector<Hiding>& hidings) {
    for (Hiding& h : hidings) {
      ShellCommand& c = reading.commands[h.command];
      ShellWord& w = h.assignment ? c.assignments[h.at].value : c.words[h.at];
      if (h.whole) {
        w.shown = hidden_value(w.shown);
        for (Field& f : w.fields)
          if (f.known) f.text = hidden_value(f.text);
      } else {
        if (h.shown) w.shown = std::move(*h.shown);
        for (auto& [f, text] : h.fields) w.fields[f].text = std::move(text);
      }
      ++hidden;
    }
  }

  // Whether the line runs a downloaded script, traced on a thread while this one finds the
  // credentials to hide (when hiding); on this thread alone when no thread can be had.
  bool traced_beside(const LineReading& reading, std::vector<Hiding>& hidings) {
    bool downloaded = false;
    std::exception_ptr trace_failed, find_failed;
    bool started = true;
    {
      async::ThreadGroup threads;
      try {
        threads.spawn([&] {
          try {
            downloaded = runs_downloaded_script(reading);
          } catch (...) {
            trace_failed = std::current_exception();
          }
        });
      } catch (const Error&) {
        started = false;
      }
      try {
        if (hide_) hidings = hidings_of(reading);
      } catch (...) {
        find_failed = std::current_exception();
      }
      threads.join_all();
    }
    // As in order: the trace's failure first.
    if (!started) downloaded = runs_downloaded_script(reading);
    if (trace_failed) std::rethrow_exception(trace_failed);
    if (find_failed) std::rethrow_exception(find_failed);
    return downloaded;
  }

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
    if (listed) pieces.emplace_back(p.key, p.signature.empty() ? p.key : p.signature);
    if (!any || p.grade >= worst.grade) worst = std::move(p);
    any = true;
  }

  // The key of a command: its name and its first word that is not an option. A name that would
  // read as the mark of a command not understood is escaped.
  static std::string key_of(const ShellCommand& c) {
    if (c.words.empty()) return "nothing";
    std::string name = shown(base_name(c.words[0].shown));
    if (name.starts_with("?")) name = "\\" + name;
    for (size_t k = 1; k < c.words.size(); ++k) {
      const std::string& w = c.words[k].shown;
      if (w.empty() || w[0] != '-') return w.empty() ? name : name + " " + shown(w);
    }
    return name;
  }

  // All a command says, for the digest that signs a command not understood.
  static std::string command_text(const ShellCommand& c) {
    std::string out;
    for (const ShellAssignment& a : c.assignments) out += a.name + "=" + a.value.shown + " ";
    for (const ShellWord& w : c.words) out += w.shown + " ";
    for (const ShellRedirect& r : c.redirects) out += r.op + r.target.shown + " ";
    return out;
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
    if (path.empty()) return nullptr;
    if (shared_) {
      // Raters on threads rate each path once between them, and count them together.
      std::lock_guard lock(shared_->mutex);
      auto& names = (edit ? shared_->edits : shared_->reads)[folder];
      auto it = names.find(text);
      if (it == names.end()) {
        if (shared_->rated >= kMaxPaths) return nullptr;
        ++shared_->rated;
        it = names.emplace(text, RatedPath{path, classified(path, edit)}).first;
      }
      return &last_names_->emplace(text, it->second).first->second;
    }
    if (rated_ >= kMaxPaths) return nullptr;
    ++rated_;
    RuleOutcome r = classified(path, edit);
    return &last_names_->emplace(text, RatedPath{std::move(path), std::move(r)}).first->second;
  }
  RuleOutcome classified(const fs::path& path, bool edit) {
    return edit ? classify_tool_call(action::Edit{path}, folder_, home_, folder_has_git())
                : classify_tool_call(action::Read{path}, folder_, home_);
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

  // Whether `p` lies inside the project, by its text and where its links lead.
  bool inside_project(const fs::path& p) const {
    return !p.empty() && path_inside(p, folder_) && path_inside(canonical_or_same(p), canonical_or_same(folder_));
  }

  // Reading a file: the Read tool's rating of it. A folder read whole that holds secrets (the
  // home folder, ~/.config...) is a secret read.
  std::optional<KeyedGrade> read_part(const ShellCommand& c, const Argument& a, bool recursive) {
    if (a.field->pipe) return std::nullopt;
    if (network_path(a)) return KeyedGrade{fmt::format("reads {}", shown(a.word->shown)), Grade::G4};
    if (a.known() && !links_.empty()) {
      const Field linked{through_links(c, a.text())};
      if (linked.text != a.text()) return read_part(c, Argument{&linked, a.word}, recursive);
    }
    const RatedPath* r = a.known() ? path_rating(c, a.text(), false) : nullptr;
    // Most reads are of files inside the project, which reads nothing more.
    if (r && !recursive && std::get<RiskRating>(r->rating).grade == Grade::G0) return std::nullopt;
    const std::string word = shown(a.word->shown);
    if (!r && (!a.known() || resolve(c, a.text()).empty()))
      return KeyedGrade{fmt::format("reads {} outside the project", word), Grade::G2,
                        fmt::format("reads {} outside the project", word)};
    if (!r) return KeyedGrade{fmt::format("reads {}", word), Grade::G3, std::string(kUnclear)};
    const fs::path& p = r->path;
    const bool holds_secrets = recursive && (folder_holds_secrets(p, home_) || folder_holds_secrets(canonical_or_same(p), home_));
    const RiskRating& rating = std::get<RiskRating>(r->rating);
    if (rating.grade >= Grade::G4 || holds_secrets)
      return KeyedGrade{fmt::format("reads {}, which may hold secrets", word), Grade::G4};
    if (rating.grade == Grade::G2) {
      const std::string text = fmt::format("reads {} outside the project", word);
      return KeyedGrade{text, Grade::G2, text};
    }
    return std::nullopt;
  }

  // Writing a file: the Edit tool's rating of it (a protected file is refused).
  std::optional<KeyedGrade> write_part(const ShellCommand& c, const Argument& a) {
    if (a.field->pipe) return std::nullopt;
    const std::string word = shown(a.word->shown);
    if (a.known() && (a.text() == "/dev/null" || a.text() == "/dev/stdout" || a.text() == "/dev/stderr"))
      return std::nullopt;
    const std::string outside = fmt::format("writes {}, outside the project", word);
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
    return KeyedGrade{fmt::format("writes {}", word), rating.grade, rating.reason};
  }

  // A command's own rating (its name, options, what it runs), and the worst of what it does to
  // files and secrets; the effect stands for the command only when it is worse. `trust` holds
  // what tells this use of the command apart from another (its options, the classes of its
  // operands); `unclear` that it was not read with confidence.
  struct Rated {
    KeyedGrade own;
    std::optional<KeyedGrade> effect;
    std::set<std::string> trust = {};
    bool unclear = false;
    const Args* operands = nullptr;  // whose classes tell this use apart, when it can be trusted
    std::optional<CommandEffects> effects = std::nullopt;  // what its row read
    Args raw = {};  // its arguments, when no row reads its options
    KeyedGrade result() const { return effect && effect->grade > own.grade ? *effect : own; }
  };

  static void raise(std::optional<KeyedGrade>& to, std::optional<KeyedGrade> p) {
    if (p && (!to || p->grade > to->grade)) to = std::move(p);
  }

  static void raise_unclear(Rated& r) {
    r.unclear = true;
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
        if (r.target.secret())
          raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", shown(r.target.shown)), Grade::G4});
        const bool writes = r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>" || r.op == "<>" || r.op == ">&";
        const bool reads = r.op == "<" || r.op == "<>" || r.op == "<&";
        if (writes) raise(part.effect, write_part(c, t));
        if (reads) raise(part.effect, read_part(c, t, false));
      }
    }
  }

  // The files find hands to the command it runs ({} of -exec, or xargs after it in a pipeline):
  // files below its starting points, when it follows no links; nothing when that is not known.
  static std::optional<Args> found_files(const ShellCommand& find) {
    const Args args = arguments_of(find);
    Args starts;
    bool expression = false;
    for (const Argument& a : args) {
      if (!a.known()) return std::nullopt;
      const std::string& w = a.text();
      if (w == "-L" || w == "-follow" || w == "-H") return std::nullopt;
      if (w.starts_with("-") || w == "(" || w == "!") expression = true;
      if (!expression) starts.push_back(a);
    }
    return starts;
  }

  // find's name filters that pick secret files, when what it finds is read: the files it hands
  // on may hold secrets.
  static std::optional<std::string> secret_filter(const ShellCommand& find) {
    const Args args = arguments_of(find);
    for (size_t k = 0; k + 1 < args.size(); ++k)
      if (args[k].known() && listed(args[k].text(), {"-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename",
                                                     "-regex", "-iregex", "-lname", "-ilname"}) &&
          args[k + 1].known() && glob_selects_secrets(args[k + 1].text()))
        return args[k + 1].word->shown;
    return std::nullopt;
  }
  void read_found(const ShellCommand& find, Rated& part) {
    if (const auto filter = secret_filter(find))
      raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", shown(*filter)), Grade::G4});
  }

  // A command made of some of another's arguments (what a wrapper runs); `more`: it is given
  // arguments of its own that grading can't see.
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

  // What find, the stage before `c` in its pipeline, hands on: the files it found.
  const ShellCommand* find_before(const ShellCommand& c) const {
    if (!reading_ || c.pipeline < 0 || c.stage == 0) return nullptr;
    const ShellCommand* before = nullptr;
    for (const ShellCommand& other : reading_->commands) {
      if (other.pipeline != c.pipeline || other.stage != c.stage - 1 || other.group) continue;
      if (before) return nullptr;  // more than one command there
      before = &other;
    }
    if (!before || before->words.empty() || !before->words[0].single() || base_name(*before->words[0].single()) != "find")
      return nullptr;
    return before;
  }
  std::optional<Args> found_before(const ShellCommand& c) const {
    const ShellCommand* find = find_before(c);
    return find ? found_files(*find) : std::nullopt;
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
    if (!rate_line(line, c.cwd, depth + 1)) add({shown(line), Grade::G3, std::string(kUnclear)});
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
      if (const size_t eq = w.find('='); eq != std::string::npos) {
        code = code || !harmless_setting(w.substr(0, eq), w.substr(eq + 1));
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

  // ln target [link]: later commands of the line that name the link reach the target.
  void note_link(const ShellCommand& c, const Args& files) {
    if (files.empty() || !files.front().known() || !files.back().known()) return;
    const std::string& target = files.front().text();
    fs::path link = resolve(c, files.size() == 1 ? fs::path(target).filename().string() : files.back().text());
    std::error_code ec;
    if (files.size() > 1 && fs::is_directory(link, ec)) link /= fs::path(target).filename();
    if (link.empty()) return;
    fs::path to = target.starts_with("/") ? fs::path(target) : link.parent_path() / target;
    links_.emplace_back(link, fs::path(lexically_cleaned_text(to.native())));
  }

  // A deletion by where its files are: every one inside a build-output folder of the project is
  // local work; a recursive one, or one outside the project, destructive; a protected place is
  // refused.
  Grade deletion_grade(const ShellCommand& c, const CommandEffects& e) {
    if (e.deletes.empty()) return e.grade;
    bool all_build_output = true, outside = false;
    for (const Argument& a : e.deletes) {
      const fs::path p = a.known() ? resolve(c, a.text()) : fs::path();
      if (!p.empty() && (is_protected(p, home_) || is_protected(canonical_or_same(p), home_)))
        refuse(fmt::format("{} is protected (agent and Quillbarrow settings, keys, memory)", p.string()));
      const bool inside = inside_project(p);
      outside = outside || !inside;
      all_build_output = all_build_output && inside && std::any_of(kBuildOutput.begin(), kBuildOutput.end(), [&](std::string_view out) {
                           return path_inside(p, folder_ / out);
                         });
    }
    if (all_build_output) return Grade::G2;
    if (e.deletes_recursively || outside) return Grade::G5;
    return std::max(e.grade, Grade::G3);
  }

  // A file or folder of code the command runs: from the project, the command's own grade; from
  // elsewhere (or from where grading can't know), code it doesn't know.
  void code_from(const ShellCommand& c, const Argument& a, Rated& part) {
    if (!a.known()) {
      raise_unclear(part);
      return;
    }
    if (!inside_project(resolve(c, a.text()))) raise_own(part, Grade::G3);
  }

  // What the command of a row does, with the command lines it runs added to `lines`.
  void rate_effects(const ShellCommand& c, CommandEffects& e, Rated& part, std::vector<std::string>& lines) {
    raise_own(part, deletion_grade(c, e));
    if (!e.understood) raise_unclear(part);
    for (const Argument& a : e.reads) raise(part.effect, read_part(c, a, e.recursive));
    for (const Argument& a : e.writes) raise(part.effect, write_part(c, a));
    for (const Argument& a : e.makes) {
      const std::optional<KeyedGrade> w = write_part(c, a);
      if (w && w->grade >= Grade::G4) raise_own(part, Grade::G4);
    }
    for (const Argument& a : e.globs) {
      if (!a.known()) raise_unclear(part);
      else if (glob_selects_secrets(a.text()))
        raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", shown(a.word->shown)), Grade::G4});
    }
    for (const Argument& a : e.lists)
      raise(part.effect,
            KeyedGrade{fmt::format("reads the files {} names, which may hold secrets", shown(a.word->shown)), Grade::G4});
    if (!e.code.empty()) raise_unclear(part);
    for (const Argument& a : e.scripts) code_from(c, a, part);
    for (const Argument& a : e.folders) code_from(c, a, part);
    lines.insert(lines.end(), e.runs.begin(), e.runs.end());
    if (e.runs_unknown) raise_unclear(part);
    if (e.reads_environment) raise(part.effect, KeyedGrade{"reads the environment, which may hold secrets", Grade::G4});
    if (e.reads_secret) raise(part.effect, KeyedGrade{"reads credentials, which may hold secrets", Grade::G4});
    if (e.sets_clock || e.sends) raise_own(part, Grade::G4);
    if (e.network) raise_own(part, Grade::G3);
    if (e.destroys) raise_own(part, Grade::G5);
  }

  // What tells one use of a command apart from another for trust: the options its row read (a
  // value of code by its digest) and what its reader noted, or, where no row reads its options,
  // every word that looks like an option (a value after "=" by its digest).
  static void option_words(const Rated& part, std::set<std::string>& trust) {
    if (part.effects) {
      trust.insert(part.effects->signature.begin(), part.effects->signature.end());
      if (!part.effects->readings.empty())
        for (const GivenOption& g : part.effects->readings.front().given) {
          if (!g.rule) continue;
          const bool code = g.rule->value == OptionValue::code && g.value;
          trust.insert(g.rule->spellings[0] + (code ? " " + value_digest(g.value->text()) : ""));
        }
    }
    for (const Argument& a : part.raw) {
      if (!a.known() || a.text().size() < 2 || a.text()[0] != '-') continue;
      const size_t eq = a.text().find('=');
      trust.insert(eq == std::string::npos ? a.text() : a.text().substr(0, eq) + " " + value_digest(a.text().substr(eq + 1)));
    }
  }

  // The classes of a command's operands that trust tells apart: not known, a URL (its scheme and
  // host), a path outside the project (by its text). The first operand is in the key already.
  void operand_classes(const ShellCommand& c, const Args& args, std::set<std::string>& trust) const {
    bool first = true;
    for (const Argument& a : args) {
      if (first && a.known() && !a.text().starts_with("-")) {
        first = false;
        continue;
      }
      if (!a.known()) {
        trust.insert("<?>");
        continue;
      }
      const std::string& t = a.text();
      if (t.starts_with("-")) continue;
      if (const size_t scheme = t.find("://"); scheme != std::string::npos) {
        // A hidden user-info ("***#" and its digest) is part of what tells two URLs apart.
        const size_t end = t.find_first_of("/?#", hidden_at(t, scheme + 3) ? scheme + 3 + kHiddenSize : scheme + 3);
        trust.insert("<" + t.substr(0, end) + ">");
      } else if (t.find('/') != std::string::npos || t.starts_with("~") || t.starts_with(".")) {
        const fs::path p = resolve(c, t);
        if (p.empty() || !path_inside(p, folder_)) trust.insert("<outside>");
      }
    }
  }

  // The repository git would use for `c`: from its folder and -C, --git-dir, --work-tree and
  // --bare, and the GIT_DIR and GIT_WORK_TREE it is given; true only when that is the session's
  // own (where the settings that run programs are the user's).
  bool in_own_repository(const ShellCommand& c, const GitReading& g) {
    if (!own_repository_) {
      own_repository_ = repository_of(folder_);
      if (*own_repository_) own_work_tree_ = own_repository_->value().filename() == ".git"
                                                 ? own_repository_->value().parent_path()
                                                 : fs::path();
    }
    if (c.cwd.empty()) return false;
    fs::path at = c.cwd;
    for (const Argument& f : g.folders) {
      if (!f.known()) return false;
      at = f.text().starts_with("/") ? fs::path(f.text()) : at / f.text();
    }
    std::optional<Argument> git_dir = g.git_dir, work_tree = g.work_tree;
    std::optional<std::string> env_dir, env_tree;
    for (const ShellAssignment& a : c.assignments) {
      if (a.name == "GIT_DIR") env_dir = a.value.single() ? *a.value.single() : "";
      if (a.name == "GIT_WORK_TREE") env_tree = a.value.single() ? *a.value.single() : "";
    }
    auto canonical = [&](const std::string& t) {
      std::error_code ec;
      const fs::path p = fs::weakly_canonical(t.starts_with("/") ? fs::path(t) : at / t, ec);
      return ec ? fs::path() : p;
    };
    std::optional<fs::path> used;
    if (git_dir || env_dir) {
      if (git_dir && !git_dir->known()) return false;
      used = canonical(git_dir ? git_dir->text() : *env_dir);
    } else if (g.bare) {
      used = canonical(".");
    } else {
      const std::string key = at.string();
      auto it = repositories_.find(key);
      if (it == repositories_.end()) it = repositories_.emplace(key, repository_of(at)).first;
      used = it->second;
    }
    // With no repository anywhere git only fails; another one than the session's own is not its own.
    if (used != *own_repository_) return false;
    if (work_tree || env_tree) {
      if (work_tree && !work_tree->known()) return false;
      if (own_work_tree_.empty() || canonical(work_tree ? work_tree->text() : *env_tree) != own_work_tree_) return false;
    }
    return true;
  }

  // Whether an assignment before git names the session's own repository or work tree.
  bool names_own_repository(const ShellCommand& c, const ShellAssignment& a) {
    if (a.name != "GIT_DIR" && a.name != "GIT_WORK_TREE") return false;
    if (c.words.empty() || !c.words[0].single() || base_name(*c.words[0].single()) != "git") return false;
    GitReading none;
    return in_own_repository(c, none);
  }

  void rate_git(const ShellCommand& c, const Args& args, Rated& part, std::vector<std::string>& lines) {
    const GitReading g = read_git(args);
    if (!g.understood || g.runs_code) raise_unclear(part);
    part.trust.insert(g.signature.begin(), g.signature.end());
    for (const Argument& f : g.folders) raise(part.effect, read_part(c, f, false));
    if (g.sub.empty()) return;
    // Another repository's settings (core.fsmonitor, core.pager...) run programs it names.
    if (g.settings || g.pager || g.bare || !in_own_repository(c, g)) raise_own(part, Grade::G3);
    const Args rest(args.begin() + static_cast<long>(g.sub_at) + 1, args.end());
    const CommandRow* row = command_row("git", g.sub);
    part.effects = read_command(*row, rest);
    rate_effects(c, *part.effects, part, lines);
    if (row_options(*row).plain) part.raw = rest;
  }

  // The assignments before a command that change what it runs or reads: "NAME=***" for its key,
  // "NAME #digest" for its signature. An assignment of its own changes what the commands after
  // it in the line run with, when the variable is one they read from the environment.
  void code_assignments(const ShellCommand& c, std::string& key, std::string& signature) {
    for (const ShellAssignment& a : c.assignments) {
      const std::string* value = a.value.single();
      if (c.words.empty() && (!environment_like(a.name) || !commands_follow_)) continue;
      if (value && harmless_setting(a.name, *value)) continue;
      if (names_own_repository(c, a)) continue;
      key += fmt::format("{}{}={}", key.empty() ? "" : " ", a.name, kMasked);
      // The value as written: what the user saw and may trust.
      signature += fmt::format("{}{} {}", signature.empty() ? "" : " ", a.name,
                               secret_shaped(a.name) ? a.value.shown : value_digest(a.value.shown));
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
      if (c.words[k].secret())
        raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", shown(c.words[k].shown)), Grade::G4});

    if (c.group) {
      if (part.effect || part.own.grade > Grade::G0) add(signed_result(c, part, part.own.key), listed);
      return;
    }
    std::string code, code_signature;
    code_assignments(c, code, code_signature);
    if (c.words.empty()) {
      part.own.key = "nothing";
      if (!code.empty()) part.own = KeyedGrade{code, std::max(part.own.grade, Grade::G3), part.own.reason};
      add(signed_result(c, part, code.empty() ? part.own.key : code_signature), listed);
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
    if (c.function_call) {
      // Its body was rated where the function was defined.
    } else if (c.keyword) {
      raise_own(part, Grade::G3);
    } else if (const Unwrapped u = nested_commands(name, args); u.wrapper && name != "find") {
      if (!u.understood) raise_unclear(part);
      for (const Argument& w : u.writes) raise(part.effect, write_part(c, w));
      for (const Argument& r : u.reads) raise(part.effect, read_part(c, r, false));
      if (u.typescript) {
        const Field file{"typescript"};
        ShellWord typescript;
        typescript.shown = "typescript";
        raise(part.effect, write_part(c, Argument{&file, &typescript}));
      }
      part.raw = args;
      if (name == "xargs")
        if (const ShellCommand* find = find_before(c)) read_found(*find, part);
      finish(c, part, code, code_signature, listed);
      rate_runs(c, args, u, part, depth, listed, name == "xargs" ? found_before(c) : std::nullopt);
      return;
    } else if (name == "env") {
      EnvRun run = read_env(c, args, part);
      part.raw = args;
      finish(c, part, code, code_signature, listed);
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
    std::optional<Unwrapped> exec;  // find's -exec commands
    if (c.function_call || c.keyword) {
      // Rated above.
    } else if (name == "git") {
      rate_git(c, args, part, lines);
      part.operands = &args;
    } else if (const CommandRow* row = command_row(name, first_operand(args))) {
      part.effects = read_command(*row, args);
      rate_effects(c, *part.effects, part, lines);
      if (row_options(*row).plain) part.raw = args;
      part.operands = &args;
      if (name == "ln") note_link(c, part.effects->makes.empty() ? Args{} : [&] {
        Args files;
        for (const Argument& a : args)
          if (!(a.known() && a.text().starts_with("-"))) files.push_back(a);
        return files;
      }());
      if (name == "find") {
        exec = nested_commands(name, args);
        if (!exec->runs.empty()) read_found(c, part);
      }
      if (prints_variables(name, args))
        raise(part.effect, KeyedGrade{"reads the environment, which may hold secrets", Grade::G4});
    } else {
      // A command grading doesn't know: an argument that names a secret file may be read.
      raise_own(part, Grade::G3);
      part.raw = args;
      part.operands = &args;
      for (const Argument& a : args) {
        if (!a.known() || a.text().empty() || a.text()[0] == '-') continue;
        const fs::path p = resolve(c, a.text());
        std::error_code ec;
        if (!p.empty() && fs::exists(p, ec) && read_reveals_secrets(p))
          raise(part.effect, KeyedGrade{fmt::format("reads {}, which may hold secrets", shown(a.word->shown)), Grade::G4});
      }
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
    finish(c, part, code, code_signature, listed);
    if (exec) rate_runs(c, args, *exec, part, depth, listed, found_files(c));
    for (const std::string& line : lines) {
      if (!rate_line(line, c.cwd, depth + 1)) add({shown(line), Grade::G3, std::string(kUnclear)}, false);
    }
  }

  // What a wrapper (or find's -exec) runs: each command rated as a command of its own. The
  // arguments it is given that grading can't see are `found` when a read-only command gets them
  // (files find found below where it started).
  void rate_runs(const ShellCommand& c, const Args& args, const Unwrapped& u, const Rated& part, int depth, bool listed,
                 const std::optional<Args>& found = std::nullopt) {
    for (const NestedRun& run : u.runs) {
      if (run.kind == NestedRun::Kind::words) {
        ShellCommand inner = nested(c, args, run.from, run.to, run.more_arguments);
        if (run.more_arguments && found && !found->empty() && !inner.words.empty() && inner.words[0].single()) {
          const CommandRow* row = command_row(base_name(*inner.words[0].single()), "");
          if (row && row->grade == Grade::G0) {
            inner.words.pop_back();
            for (const Argument& f : *found) {
              ShellWord w;
              w.shown = f.word->shown;
              w.fields = {*f.field};
              inner.words.push_back(std::move(w));
            }
          }
        }
        rate_command(inner, depth + 1, listed);
      } else {
        Rated inner{KeyedGrade{part.own.key, Grade::G0, std::nullopt}, std::nullopt};
        rate_nested_line(c, run, depth, inner);
        if (inner.own.grade > Grade::G0) add(inner.own, false);
      }
    }
  }

  // A command's part of the signature: a read-only command keeps its key; any other adds what
  // trust must tell apart (its options, its operands' classes, the settings that change what it
  // runs), and one not read with confidence is signed by a digest of all it says, so that trust in
  // it covers that command alone. `base` is its key with the settings by digest.
  KeyedGrade signed_result(const ShellCommand& c, const Rated& part, const std::string& base) {
    KeyedGrade out = part.result();
    if (out.grade == Grade::G0) return out;
    const std::string& key = out.key == part.own.key ? base : out.key;
    if (part.unclear) {
      out.signature = "? " + key + " " + value_digest(command_text(c));
      return out;
    }
    out.signature = key;
    std::set<std::string> trust = part.trust;
    option_words(part, trust);
    if (part.operands && out.grade <= Grade::G3) operand_classes(c, *part.operands, trust);
    for (const std::string& t : trust) out.signature += " " + t;
    return out;
  }

  void finish(const ShellCommand& c, Rated& part, const std::string& code, const std::string& code_signature,
              bool listed) {
    const std::string base = code.empty() ? part.own.key : code_signature + " " + part.own.key;
    if (!code.empty()) {
      part.own.key = code + " " + part.own.key;
      raise_own(part, Grade::G3);
    }
    add(signed_result(c, part, base), listed);
  }

  const fs::path& folder_;
  const std::optional<fs::path>& home_;
  bool hide_ = true;
  std::optional<bool> git_;
  bool commands_follow_ = true;  // other commands come after the one being rated in its line
  const LineReading* reading_ = nullptr;  // the line being rated
  std::optional<std::optional<fs::path>> own_repository_;
  fs::path own_work_tree_;
  std::unordered_map<std::string, std::optional<fs::path>> repositories_;
  std::map<const ShellCommand*, std::string> echoed_;
  // Rated paths by folder ("" for absolute names) and name.
  std::unordered_map<std::string, std::unordered_map<std::string, RatedPath>> reads_, edits_;
  std::string last_folder_;
  bool last_edit_ = false;
  std::unordered_map<std::string, RatedPath>* last_names_ = nullptr;
  size_t rated_ = 0;
  // The paths rated by the raters of one line's commands on threads, by folder and name.
  struct SharedPaths {
    std::mutex mutex;
    std::unordered_map<std::string, std::unordered_map<std::string, RatedPath>> reads, edits;
    size_t rated = 0;
  };
  SharedPaths* shared_ = nullptr;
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
  if ((has("curl") || has("wget")) && std::any_of(kScriptPipes.begin(), kScriptPipes.end(), has)) {
    return Refusal{"runs a script downloaded from the internet"};
  }
  // A line not read with confidence is signed by all of it: trust in one never covers another
  // that starts the same way, nor a line that is read.
  // The start of a line as written, with the credentials it gives hidden; a line that gives any
  // is signed by a keyed digest, which no list of likely passwords undoes.
  const std::string written = first_chars(line, 40);
  const std::string written_hidden = hide_credential_text(written);
  const std::string start = "cmd:" + mask_secrets(written_hidden);
  auto unreadable = [&] {
    const bool gives_credentials = written_hidden != written || hide_credential_text(line) != line;
    return RiskRating{"cmd:? " + mask_secrets(written_hidden) + " " +
                          (gives_credentials ? hidden_value(line).substr(kMasked.size()) : value_digest(line)),
                      Grade::G3, std::string(kUnclear)};
  };
  if (line.size() > kMaxShellLine) return unreadable();
  LineRater rater(folder, home, true);
  const bool readable = rater.rate_line(line, folder.string(), 0);
  if (rater.refusal) return *rater.refusal;
  KeyedGrade worst = rater.worst;
  if (rater.hidden) {
    // A credential hidden never lowers the grade: the line as written is rated too.
    LineRater plain(folder, home, false);
    plain.rate_line(line, folder.string(), 0);
    if (plain.refusal) return *plain.refusal;
    if (plain.worst.grade > worst.grade) worst.grade = plain.worst.grade;
  }
  const std::string reason =
      unmarked(worst.reason ? mask_secrets(*worst.reason)
                            : fmt::format(fmt::runtime(reason_template(worst.grade)), mask_secrets(worst.key)));
  if (!readable) {
    if (worst.grade <= Grade::G3) return unreadable();
    return RiskRating{start, worst.grade, reason};
  }
  const bool trustable = worst.grade >= Grade::G1 && worst.grade <= Grade::G3;
  std::string joined;
  for (size_t k = 0; k < rater.pieces.size(); ++k)
    joined += (k ? " | " : "") + (trustable ? rater.pieces[k].second : rater.pieces[k].first);
  return RiskRating{"cmd:" + bounded_text(mask_secrets(joined), kMaxSignature - 4), worst.grade, reason};
}

}  // namespace qb::session::grading
