/*
 * Splits a shell line into simple commands, then walks them in order and turns tool arguments and
 * redirections into paths marked read, edited or written. Tokenizer does the splitting;
 * shell_command_paths strips prefixes and assignments, follows cd, and hands other commands to
 * command_effects, which picks a rule by tool name. Words stay plain text until keep resolves them
 * against the folder in force at that command, so the order of the walk matters: a cd changes what
 * later words mean. A word that can't be resolved, or that fails the existence test of its kind,
 * is dropped without a report.
 */
#include "session/grading/shell_paths.hpp"

#include "platform/fs/path_inside.hpp"
#include "session/grading/command_options.hpp"
#include "session/grading/tool_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

// A here-string's word has to be taken off the line like a redirection target, or it would pass
// for an argument; run() erases it at the end.
constexpr std::string_view kIgnore = "ignore";

struct SimpleCommand {
  std::vector<std::string> words;
  // The kinds are views of string literals, so they stay valid after the Tokenizer is gone.
  std::vector<std::pair<std::string, std::string_view>> redirections;  // (word, kind)
};

// One pass over the text. Between steps it remembers the open word, a redirection waiting for its
// target, and here-document delimiters waiting for the end of their line. It holds a view, so the
// text must outlive it.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : t_(text) {}

  std::vector<SimpleCommand> run() {
    while (i_ < t_.size()) step();
    // The text may stop in the middle of a word. The word is closed before the command, because
    // end_command moves current_ away.
    end_word();
    end_command();
    for (SimpleCommand& c : commands_) {
      std::erase_if(c.redirections, [](const auto& r) { return r.second == kIgnore; });
    }
    // Moves the member out, so a Tokenizer is good for one run.
    return std::move(commands_);
  }

 private:
  // Gives NUL past the end, so looking one or two characters ahead needs no bounds check.
  char at(size_t k) const { return k < t_.size() ? t_[k] : '\0'; }

  // Files the finished word as a delimiter, a redirection target or an argument. in_word_ decides
  // whether there is a word, not the length of word_: the "" in `echo ""` is an argument of its
  // own.
  void end_word() {
    if (!in_word_) return;
    in_word_ = false;
    std::string w = std::move(word_);
    word_.clear();
    if (heredoc_pending_) {
      delimiters_.push_back(std::move(w));
      heredoc_pending_ = false;
    } else if (pending_) {
      current_.redirections.emplace_back(std::move(w), *pending_);
      pending_.reset();
    } else {
      current_.words.push_back(std::move(w));
    }
  }
  // Also pushes commands without words: `a && b` gives a, an empty command and b. The caller skips
  // the empty ones after looking at their redirections. Resetting pending_ keeps a redirection
  // without a target from taking the next command's first word.
  void end_command() {
    commands_.push_back(std::move(current_));
    current_ = {};
    pending_.reset();
  }
  // Starts just past the newline. Each delimiter in turn eats lines up to its own end line, so
  // body text isn't split into commands; without an end line the body runs to the end of the text.
  void skip_heredoc_bodies() {
    for (const std::string& delim : delimiters_) {
      while (i_ < t_.size()) {
        size_t end = t_.find('\n', i_);
        std::string_view line = t_.substr(i_, end == std::string_view::npos ? std::string_view::npos : end - i_);
        i_ = end == std::string_view::npos ? t_.size() : end + 1;
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == delim) break;
      }
    }
    delimiters_.clear();
  }
  void redirection() {
    // In `2>err` the 2 touches the operator and is a descriptor, so it is dropped. In `echo 2
    // >err` the space has already closed the word, and 2 stays an argument.
    const bool digits = in_word_ && !word_.empty() &&
                        std::all_of(word_.begin(), word_.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      in_word_ = false;
      word_.clear();
    } else {
      end_word();
    }
    std::optional<std::string_view> kind;
    if (t_[i_] == '<') {
      if (at(i_ + 1) == '<' && at(i_ + 2) == '<') {
        pending_ = kIgnore;
        i_ += 3;
        return;
      }
      if (at(i_ + 1) == '<') {
        i_ += at(i_ + 2) == '-' ? 3 : 2;
        heredoc_pending_ = true;
        return;
      }
      kind = "read";
      i_ += 1;
    } else if (at(i_ + 1) == '>') {
      // Appending keeps what the file held, so it counts as an edit; a single > replaces the
      // content.
      kind = "edited";
      i_ += 2;
    } else {
      kind = "written";
      i_ += 1;
    }
    // `>|` is one operator; left in place, the bar would end the command.
    if (at(i_) == '|') ++i_;
    // `2>&1` copies a descriptor and `2>&-` closes one. Neither names a file, so the kind is
    // dropped and the next word stays an argument.
    if (at(i_) == '&') {
      ++i_;
      while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '-')) ++i_;
      kind.reset();
    }
    if (kind) pending_ = kind;
  }
  // Consumes one construct. Every path through it moves i_ forward, which run() relies on to
  // finish.
  void step() {
    const char c = t_[i_];
    switch (c) {
      case ' ': case '\t':
        end_word();
        ++i_;
        return;
      case '\n': case ';': case '&': case '|': case '(': case ')': case '`':
        end_word();
        // In `&>` the & belongs to the operator, so the command stays open and the next word is
        // its target.
        if (c == '&' && at(i_ + 1) == '>') {
          pending_ = "written";
          i_ += at(i_ + 2) == '>' ? 3 : 2;
          return;
        }
        end_command();
        ++i_;
        if (c == '\n' && !delimiters_.empty()) skip_heredoc_bodies();
        return;
      case '$':
        // What is inside is split like other commands. For `a$(b)` the outer word is kept as `a$`,
        // and that "$" makes resolve_shell_word refuse it.
        if (at(i_ + 1) == '(') {
          if (in_word_) word_ += '$';
          end_word();
          end_command();
          i_ += 2;
          return;
        }
        break;
      case '"':
        in_word_ = true;
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') {
          if (t_[i_] == '\\' && i_ + 1 < t_.size() && std::string_view("\"$\\`").find(t_[i_ + 1]) != std::string_view::npos) {
            word_ += t_[i_ + 1];
            i_ += 2;
          } else {
            word_ += t_[i_++];
          }
        }
        // Steps over the closing quote. With no closing quote i_ ends one past the size, which
        // at() and the loops' `<` tests allow for.
        ++i_;
        return;
      case '\'': {
        in_word_ = true;
        const size_t close = t_.find('\'', i_ + 1);
        const size_t end = close == std::string_view::npos ? t_.size() : close;
        word_.append(t_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
        return;
      }
      case '#':
        // A # in the middle of a word, as in `a#b`, is plain text.
        if (!in_word_) {
          while (i_ < t_.size() && t_[i_] != '\n') ++i_;
          return;
        }
        break;
      case '\\':
        if (at(i_ + 1) == '\n') {
          // A continued line: both characters vanish and the word stays open, so `ab\` followed by
          // `cd` on the next line is abcd.
          i_ += 2;
        } else if (i_ + 1 < t_.size()) {
          in_word_ = true;
          word_ += t_[i_ + 1];
          i_ += 2;
        } else {
          in_word_ = true;
          ++i_;
        }
        return;
      case '<': case '>':
        redirection();
        return;
      default:
        break;
    }
    in_word_ = true;
    word_ += c;
    ++i_;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string word_;
  bool in_word_ = false;
  std::optional<std::string_view> pending_;
  bool heredoc_pending_ = false;
  std::vector<std::string> delimiters_;
  SimpleCommand current_;
  std::vector<SimpleCommand> commands_;
};


// A word as a path in `cwd`; nothing for variables, globs, URLs and ~user.
std::optional<fs::path> resolve_shell_word(std::string word, const fs::path& cwd) {
  // Both spellings of the home folder are rewritten to ~/ before the test for "$" below would
  // refuse them: `$HOME/a` becomes `~/a`.
  if (word.starts_with("$HOME/")) word = "~/" + word.substr(6);
  else if (word.starts_with("${HOME}/")) word = "~/" + word.substr(8);
  if (word.empty()) return std::nullopt;
  if (word.find_first_of("$*?`[{\n") != std::string::npos) return std::nullopt;
  if (word.find("://") != std::string::npos) return std::nullopt;
  if (word == "~" || word.starts_with("~/")) {
    const auto home = home_folder();
    if (!home) return std::nullopt;
    return word == "~" ? *home : *home / word.substr(2);
  }
  if (word[0] == '~') return std::nullopt;
  // Joining with an absolute word drops cwd, so `/etc/hosts` stays as it is.
  return cwd / word;
}

bool any_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> xs) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::find(xs.begin(), xs.end(), a) != xs.end();
  });
}

using Effects = std::vector<std::pair<std::string, std::string_view>>;

// sed, gsed and perl: the script comes first (or from -e/-f), then the files.
Effects script_rule(const std::string& name, const std::vector<std::string>& args) {
  // The first bare word is the script unless -e or -f gave one. For `sed -i '' 's/a/b/' f.txt`, -i
  // sets in_place and skips the empty suffix, the next word is the script, and f.txt comes out as
  // edited.
  bool in_place = false, script_seen = false;
  std::vector<std::string> files;
  const bool is_sed = name != "perl";
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.size() >= 10 && a.starts_with("--in-place")) {
      in_place = true;
    } else if (a.empty()) {
      script_seen = true;
    } else if (a[0] != '-' || a.size() < 2 || a.starts_with("--")) {
      if (script_seen) files.push_back(a);
      script_seen = true;
    } else {
      const std::string letters = a.substr(1);
      const size_t first_i = letters.find('i');
      std::string counted = letters;
      if (first_i != std::string::npos) {
        if (!is_sed) {
          in_place = true;
        } else if (letters.substr(0, first_i).find_first_of("ef") == std::string::npos) {
          in_place = true;
        }
        if (is_sed && a == "-i" && k + 1 < args.size() && args[k + 1].empty()) ++k;
        // What follows i in sed is a backup suffix. It is cut off so that `-i.re` isn't taken for
        // a flag group ending in e.
        if (is_sed) counted = first_i == 0 ? "" : letters.substr(0, first_i);
      }
      // A group ending in e or f, such as `-ne`, takes the next word as its script or script file.
      if (!counted.empty() && (counted.back() == 'e' || counted.back() == 'f') && k + 1 < args.size()) {
        ++k;
        script_seen = true;
      } else if (!counted.empty() && (counted.back() == 'e' || counted.back() == 'f')) {
        script_seen = true;
      }
    }
  }
  Effects out;
  for (std::string& f : files) out.emplace_back(std::move(f), in_place ? "edited" : "read");
  return out;
}

Effects copy_rule(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> pos = positional_words(args, {"-t", "--target-directory"}, false);
  Effects out;
  if (pos.empty()) return out;
  const std::string dest = pos.back();
  pos.pop_back();
  for (const std::string& s : pos) out.emplace_back(s, "read");
  // The written path is worked out for a single source; with several, just the reads are reported.
  if (pos.size() != 1) return out;
  std::error_code ec;
  const auto resolved = resolve_shell_word(dest, cwd);
  const bool folder = (!dest.empty() && dest.back() == '/') || (resolved && fs::is_directory(*resolved, ec));
  if (!folder) {
    out.emplace_back(dest, "written");
  } else {
    // For `cp src/a.txt out/` the file written is out/a.txt: slashes are trimmed from the folder
    // and the source's last part is added.
    std::string trimmed = dest;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const std::string& src = pos.front();
    const size_t slash = src.rfind('/');
    out.emplace_back(trimmed + "/" + (slash == std::string::npos ? src : src.substr(slash + 1)), "written");
  }
  return out;
}

Effects command_effects(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd) {
  auto files = [](std::vector<std::string> words, std::string_view kind) {
    Effects out;
    for (std::string& w : words) out.emplace_back(std::move(w), kind);
    return out;
  };
  static constexpr std::array<std::string_view, 11> kReaders = {"cat", "bat",  "head", "tail", "less",   "more",
                                                                "wc",  "nl",   "cmp",  "diff", "strings"};
  if (std::find(kReaders.begin(), kReaders.end(), name) != kReaders.end())
    return files(positional_words(args, {"-n", "-c", "-U"}, false), "read");
  if (name == "grep" || name == "egrep" || name == "fgrep" || name == "rg" || name == "ag") {
    // With the pattern given by an option, the first bare word is already a file; otherwise it is
    // the pattern.
    const bool pattern_given = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "-e" || a == "-f" || a.starts_with("--regexp");
    });
    return files(positional_words(args, {"-A", "-B", "-C", "-m", "-e", "-f", "-d", "-D", "-g", "-t", "-T", "--glob", "--type",
                                   "--max-count"},
                            !pattern_given),
                 "read");
  }
  if (name == "awk" || name == "gawk")
    return files(positional_words(args, {"-F", "-v", "-f"}, !any_arg(args, {"-f"})), "read");
  if (name == "jq")
    return files(positional_words(args, {"--arg", "--argjson", "--slurpfile", "--rawfile", "--indent"}, true), "read");
  if (name == "sed" || name == "gsed" || name == "perl") return script_rule(name, args);
  if (name == "tee") return files(positional_words(args, {}, false), any_arg(args, {"-a", "--append"}) ? "edited" : "written");
  if (name == "cp" || name == "ditto") return copy_rule(args, cwd);
  // An unlisted tool adds nothing here; its redirections are collected by the caller.
  return {};
}

// Accepts `FOO=bar`, but not `=x`, `1a=b` or `a-b=c`, which the shell would run as commands.
bool is_assignment(const std::string& w) {
  const size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  const char first = w[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<long>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

ShellPaths shell_command_paths(const std::string& command, const fs::path& start, bool collect) {
  ShellPaths out;
  out.cwd = start;
  // Reads out.cwd at the moment of the call, so it has to run before a later cd moves the folder.
  auto keep = [&](const std::string& word, std::string_view kind) {
    const auto path = resolve_shell_word(word, out.cwd);
    if (!path || path_inside(*path, "/dev")) return;
    std::error_code ec;
    const fs::file_status st = fs::status(*path, ec);
    if (fs::is_directory(st)) return;
    const bool file = fs::exists(st) && !fs::is_directory(st);
    if (kind == "written") {
      // A file about to be written may not exist yet, so its parent folder is tested instead. Read
      // and edited files must exist.
      if (!file) {
        if (!path->has_parent_path() || !path->has_filename()) return;
        if (!fs::is_directory(path->parent_path(), ec)) return;
      }
    } else if (!file) {
      return;
    }
    out.touched.push_back({*path, std::string(kind)});
  };
  static constexpr std::array<std::string_view, 7> kPrefixes = {"env",     "sudo",    "time",   "exec",
                                                                "nohup",   "command", "builtin"};
  for (const SimpleCommand& c : Tokenizer(command).run()) {
    // Redirections come before the cd below: in `cd a > log` the log is opened in the old folder.
    if (collect)
      for (const auto& [word, kind] : c.redirections) keep(word, kind);
    size_t k = 0;
    while (k < c.words.size() &&
           (std::find(kPrefixes.begin(), kPrefixes.end(), c.words[k]) != kPrefixes.end() || is_assignment(c.words[k])))
      ++k;
    if (k >= c.words.size()) continue;
    const std::string& word = c.words[k];
    const size_t slash = word.rfind('/');
    // `/usr/bin/sed` is matched as sed.
    const std::string name = slash == std::string::npos ? word : word.substr(slash + 1);
    const std::vector<std::string> args(c.words.begin() + static_cast<long>(k) + 1, c.words.end());
    if (name == "cd") {
      auto target = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.empty() || a[0] != '-'; });
      if (target == args.end()) {
        if (auto home = home_folder()) out.cwd = *home;
      } else if (auto p = resolve_shell_word(*target, out.cwd)) {
        out.cwd = *p;
      }
      continue;
    }
    if (!collect) continue;
    for (const auto& [w, kind] : command_effects(name, args, out.cwd)) keep(w, kind);
  }
  return out;
}

fs::path cwd_after_shell_command(const std::string& command, const fs::path& cwd) {
  // A cheap test: "cd" inside another word just costs a reading.
  if (command.find("cd") == std::string::npos) return cwd;
  return shell_command_paths(command, cwd, false).cwd;
}

}  // namespace qb::session::grading
