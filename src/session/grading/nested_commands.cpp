#include "session/grading/nested_commands.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qb::session::grading {

namespace {

using Words = std::vector<std::string>;

constexpr std::array<std::string_view, 9> kReservedWords = {"!",    "{",  "if",    "then", "else",
                                                             "elif", "do", "while", "until"};
constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish"};

bool listed(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_option(const std::string& w) { return w.size() >= 2 && w[0] == '-'; }

// The words after a wrapper's own options and `operands` words more (timeout's duration): the
// command it runs, or nothing. Each of `value_options` takes the next word with it.
std::optional<Words> after_options(const Words& cw, std::initializer_list<std::string_view> value_options,
                                   size_t operands = 0) {
  size_t k = 1;
  while (k < cw.size() && is_option(cw[k])) {
    if (cw[k] == "--") {
      ++k;
      break;
    }
    k += listed(cw[k], value_options) ? 2 : 1;
  }
  k += operands;
  if (k >= cw.size()) return std::nullopt;
  return Words(cw.begin() + static_cast<long>(k), cw.end());
}

// `command -v` and `-V` only look a name up.
std::optional<Words> command_builtin_runs(const Words& cw) {
  for (size_t k = 1; k < cw.size() && is_option(cw[k]); ++k)
    if (cw[k].find_first_of("vV") != std::string::npos) return std::nullopt;
  return after_options(cw, {});
}

// find's -exec, -execdir, -ok and -okdir commands, each up to its ";" or "+". The line was cut at
// each ";" already, so the last one may end at a lone "\".
std::vector<NestedCommand> find_commands(const Words& cw) {
  std::vector<NestedCommand> out;
  for (size_t k = 1; k < cw.size(); ++k) {
    if (!listed(cw[k], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    Words command;
    for (++k; k < cw.size() && !listed(cw[k], {";", "\\;", "+", "\\"}); ++k) command.push_back(cw[k]);
    if (!command.empty()) out.emplace_back(std::move(command));
  }
  return out;
}

// The text after `-c` (alone or in a cluster such as -lc), when the shell is given one.
std::optional<std::string> shell_command_line(const Words& cw) {
  bool given = false;
  for (size_t k = 1; k < cw.size(); ++k) {
    const std::string& w = cw[k];
    if (listed(w, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"})) {
      ++k;
    } else if (w.starts_with("--")) {
      continue;
    } else if (w.size() >= 2 && (w[0] == '-' || w[0] == '+')) {
      given = given || w.find('c') != std::string::npos;
    } else {
      if (given) return w;
      return std::nullopt;  // a script file
    }
  }
  return std::nullopt;
}

// trap's action, unless it only lists, prints or resets.
std::optional<std::string> trap_action(const Words& cw) {
  Words operands;
  for (size_t k = 1; k < cw.size(); ++k) {
    if (operands.empty() && (cw[k] == "-p" || cw[k] == "-l")) return std::nullopt;
    if (operands.empty() && cw[k] == "--") continue;
    operands.push_back(cw[k]);
  }
  if (operands.size() < 2 || operands[0] == "-") return std::nullopt;
  return operands[0];
}

// The command behind the syntax a segment starts with: reserved words, the "(" of a subshell and
// the "{" of a group, a function head ("f(" once ")" is gone, or "function f").
std::optional<Words> after_syntax(const Words& cw) {
  Words rest = cw;
  size_t k = 0;
  bool stripped = false;
  while (k < rest.size()) {
    std::string& w = rest[k];
    if (std::find(kReservedWords.begin(), kReservedWords.end(), w) != kReservedWords.end() ||
        (w.size() > 1 && w.back() == '(')) {
      ++k;
    } else if (w == "function") {
      k += 2;
    } else if (!w.empty() && w[0] == '(') {
      w.erase(0, w.find_first_not_of('('));
      if (w.empty()) ++k;
    } else {
      break;
    }
    stripped = true;
  }
  if (!stripped || k >= rest.size()) return std::nullopt;
  return Words(rest.begin() + static_cast<long>(k), rest.end());
}

}  // namespace

std::vector<NestedCommand> nested_commands(const Words& cw) {
  if (cw.empty()) return {};
  if (auto rest = after_syntax(cw)) return {std::move(*rest)};
  const size_t slash = cw[0].rfind('/');
  const std::string name = slash == std::string::npos ? cw[0] : cw[0].substr(slash + 1);
  std::optional<Words> words;
  if (name == "nohup" || name == "builtin" || name == "setsid") {
    words = after_options(cw, {});
  } else if (name == "exec") {
    words = after_options(cw, {"-a"});
  } else if (name == "command") {
    words = command_builtin_runs(cw);
  } else if (name == "nice") {
    words = after_options(cw, {"-n", "--adjustment"});
  } else if (name == "timeout") {
    words = after_options(cw, {"-s", "--signal", "-k", "--kill-after"}, 1);
  } else if (name == "time") {
    words = after_options(cw, {"-f", "--format", "-o", "--output"});
  } else if (name == "stdbuf") {
    words = after_options(cw, {"-i", "-o", "-e", "--input", "--output", "--error"});
  } else if (name == "xargs") {
    words = after_options(cw, {"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "-n", "--max-args", "-P",
                               "--max-procs", "-s", "--max-chars", "--process-slot-var"});
  } else if (name == "find") {
    return find_commands(cw);
  } else if (name == "eval") {
    std::string line;
    for (size_t k = 1; k < cw.size(); ++k) line += (k > 1 ? " " : "") + cw[k];
    if (!line.empty()) return {std::move(line)};
  } else if (name == "trap") {
    if (auto action = trap_action(cw)) return {std::move(*action)};
  } else if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) {
    if (auto line = shell_command_line(cw)) return {std::move(*line)};
  }
  if (words) return {std::move(*words)};
  return {};
}

}  // namespace qb::session::grading
