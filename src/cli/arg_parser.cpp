#include "cli/arg_parser.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/arg_help.hpp"
#include "cli/arg_suggestions.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli {

namespace {

std::string upper_id(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string long_from_id(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Text shown in messages: each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string lossy(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = next_char(s, i);
    if (c == 0xFFFD && i - at == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

// Thrown inside the parser; becomes the ParseExit of parse_args.
struct Stop {
  ParseExit exit;
};

// One command level in the parse.
struct Level {
  const Command* cmd;
  Matches* matches;
  std::vector<std::string> path;   // program name, then the subcommand names
  std::vector<bool> given;         // per arg: given on the command line
  bool any_word = false;
};

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& args) : root_(root), args_(args) {
    std::string program = args.empty() ? "qb" : lossy(args[0]);
    auto slash = program.find_last_of('/');
    if (slash != std::string::npos) program = program.substr(slash + 1);
    if (program.empty()) program = "qb";
    program_ = program;
  }

  Matches run() {
    Matches top;
    levels_.push_back(Level{&root_, &top, {program_}, {}, false});
    pos_ = 1;
    parse_level();
    return top;
  }

 private:
  Level& current() { return levels_.back(); }

  std::vector<const Arg*> inherited_globals() const {
    std::vector<const Arg*> out;
    for (size_t l = 0; l + 1 < levels_.size(); ++l)
      for (const Arg& a : levels_[l].cmd->args)
        if (a.is_global) out.push_back(&a);
    return out;
  }

  [[noreturn]] void fail(const std::string& message, bool with_usage, const std::string& tip = "") {
    const Level& level = current();
    std::string text = "error: " + message + "\n";
    if (!tip.empty()) text += "\n  tip: " + tip + "\n";
    if (with_usage) text += "\nUsage: " + usage_line(*level.cmd, level.path, inherited_globals()) + "\n";
    text += "\nFor more information, try '--help'.\n";
    throw Stop{ParseExit{2, text, false}};
  }

  [[noreturn]] void help(bool long_help, bool as_error) {
    const Level& level = current();
    std::string text = help_page(*level.cmd, level.path, inherited_globals(), long_help, root_.help_columns);
    throw Stop{ParseExit{as_error ? 2 : 0, text, !as_error}};
  }

  // The argument a name refers to at the current level (its own, then inherited globals),
  // with the level that keeps its value.
  std::pair<size_t, size_t> find_named(bool by_long, std::string_view long_name, char short_name) {
    for (size_t l = levels_.size(); l-- > 0;) {
      const auto& args = levels_[l].cmd->args;
      for (size_t i = 0; i < args.size(); ++i) {
        const Arg& a = args[i];
        if (a.is_positional()) continue;
        if (l + 1 != levels_.size() && !a.is_global) continue;
        if (by_long ? (!a.long_name.empty() && a.long_name == long_name) : (a.short_name == short_name))
          return {l, i};
      }
    }
    return {SIZE_MAX, SIZE_MAX};
  }

  static bool looks_like_option(std::string_view t) {
    return t.size() > 1 && t[0] == '-' && !(t[1] >= '0' && t[1] <= '9');
  }

  void invalid_value(const Arg& a, const std::string& given, const std::string& reason) {
    fail("invalid value '" + lossy(given) + "' for '" + display_name(a) + "': " + reason, false);
  }

  Matches::Value convert(const Arg& a, const std::string& raw) {
    Matches::Value v;
    switch (a.kind) {
      case ValueKind::text:
        if (!is_utf8(raw)) fail("invalid UTF-8 was detected in one or more arguments", true);
        v.text = raw;
        break;
      case ValueKind::path:
        v.text = raw;
        break;
      case ValueKind::u64: {
        auto r = parse_u64(raw);
        if (auto* reason = std::get_if<std::string>(&r)) invalid_value(a, raw, *reason);
        v.number = std::get<uint64_t>(r);
        break;
      }
      case ValueKind::port: {
        auto r = parse_port(raw);
        if (auto* reason = std::get_if<std::string>(&r)) invalid_value(a, raw, *reason);
        v.number = std::get<uint16_t>(r);
        break;
      }
      case ValueKind::word: {
        std::string text = lossy(raw);
        for (const auto& w : a.words)
          if (w.name == text) {
            v.text = text;
            return v;
          }
        std::string list;
        std::vector<std::string_view> names;
        for (const auto& w : a.words) {
          if (!list.empty()) list += ", ";
          list += w.name;
          names.push_back(w.name);
        }
        std::string tip = best_match(text, names);
        fail("invalid value '" + text + "' for '" + display_name(a) + "'\n  [possible values: " + list + "]", false,
             tip.empty() ? "" : "a similar value exists: '" + tip + "'");
      }
      case ValueKind::flag:
        v.number = 1;
        break;
    }
    return v;
  }

  void store(size_t level_index, size_t arg_index, const std::string& raw) {
    Level& level = levels_[level_index];
    const Arg& a = level.cmd->args[arg_index];
    if (level.given[arg_index] && !a.is_multiple)
      fail("the argument '" + display_name(a) + "' cannot be used multiple times", true);
    Matches::Value v = convert(a, raw);
    level.given[arg_index] = true;
    level.matches->slot(a.id)->values.push_back(std::move(v));
  }

  void take_value_and_store(size_t l, size_t i, std::optional<std::string> attached) {
    const Arg& a = levels_[l].cmd->args[i];
    if (!attached) {
      if (pos_ < args_.size() && !looks_like_option(args_[pos_])) {
        attached = args_[pos_++];
      } else {
        fail("a value is required for '" + display_name(a) + "' but none was supplied", true);
      }
    }
    store(l, i, *attached);
  }

  void handle_long(const std::string& tok) {
    std::string body = tok.substr(2);
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    auto [l, i] = find_named(true, body, 0);
    if (l == SIZE_MAX) {
      if (body == "help") help(true, false);
      if (body == "version" && levels_.size() == 1 && !root_.version_text.empty()) version();
      fail("unexpected argument '" + lossy(tok) + "' found", true);
    }
    const Arg& a = levels_[l].cmd->args[i];
    if (a.kind == ValueKind::flag) {
      if (value)
        fail("unexpected value '" + lossy(*value) + "' for '" + display_name(a) + "' found; no more were expected", true);
      store(l, i, "");
      return;
    }
    take_value_and_store(l, i, value);
  }

  void handle_short(const std::string& tok) {
    for (size_t j = 1; j < tok.size(); ++j) {
      char c = tok[j];
      auto [l, i] = find_named(false, {}, c);
      if (l == SIZE_MAX) {
        if (c == 'h') help(false, false);
        if (c == 'V' && levels_.size() == 1 && !root_.version_text.empty()) version();
        fail("unexpected argument '-" + lossy(std::string(1, c)) + "' found", true);
      }
      const Arg& a = levels_[l].cmd->args[i];
      if (a.kind == ValueKind::flag) {
        store(l, i, "");
        continue;
      }
      std::string rest = tok.substr(j + 1);
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      take_value_and_store(l, i, rest.empty() && j + 1 == tok.size() ? std::nullopt : std::optional(rest));
      return;
    }
  }

  [[noreturn]] void version() {
    throw Stop{ParseExit{0, root_.name + " " + std::string(root_.version_text) + "\n", true}};
  }

  // `help` followed by subcommand names: the long help of the command they name.
  [[noreturn]] void help_subcommand() {
    const Command* cmd = current().cmd;
    std::vector<std::string> path = current().path;
    std::vector<const Arg*> globals = inherited_globals();
    for (const Arg& a : cmd->args)
      if (a.is_global) globals.push_back(&a);
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const Command* sub = cmd->find_subcommand(name);
      if (!sub) fail("unrecognized subcommand '" + lossy(name) + "'", true);
      cmd = sub;
      path.push_back(sub->name);
      for (const Arg& a : cmd->args)
        if (a.is_global) globals.push_back(&a);
    }
    // The named command's own globals are not inherited by itself.
    std::vector<const Arg*> inherited;
    for (const Arg* g : globals) {
      bool own = false;
      for (const Arg& a : cmd->args) own = own || &a == g;
      if (!own) inherited.push_back(g);
    }
    throw Stop{ParseExit{0, help_page(*cmd, path, inherited, true, root_.help_columns), true}};
  }

  void enter_subcommand(const Command& sub) {
    Matches child;
    Level next{&sub, nullptr, current().path, {}, false};
    next.path.push_back(sub.name);
    Matches* parent = current().matches;
    levels_.push_back(std::move(next));
    levels_.back().matches = &child;
    parse_level();
    levels_.pop_back();
    parent->set_subcommand(sub.name, std::move(child));
  }

  void parse_level() {
    Level& start = current();
    for (const Arg& a : start.cmd->args) start.matches->add_slot(a);
    start.given.assign(start.cmd->args.size(), false);
    std::vector<size_t> positionals;
    for (size_t i = 0; i < start.cmd->args.size(); ++i)
      if (start.cmd->args[i].is_positional()) positionals.push_back(i);
    size_t next_positional = 0;
    bool escaped = false;
    bool chose_subcommand = false;

    while (pos_ < args_.size()) {
      const std::string& tok = args_[pos_++];
      current().any_word = true;
      if (!escaped && tok == "--") {
        escaped = true;
        continue;
      }
      if (!escaped && tok.size() > 2 && tok[0] == '-' && tok[1] == '-') {
        handle_long(tok);
        continue;
      }
      if (!escaped && looks_like_option(tok)) {
        handle_short(tok);
        continue;
      }
      const Command& cmd = *current().cmd;
      if (!escaped && !cmd.subcommands.empty() && next_positional == 0) {
        if (tok == "help") help_subcommand();
        if (const Command* sub = cmd.find_subcommand(tok)) {
          enter_subcommand(*sub);
          chose_subcommand = true;
          break;
        }
        if (positionals.empty()) {
          std::vector<std::string_view> names;
          for (const Command& s : cmd.subcommands)
            if (!s.is_hidden) names.push_back(s.name);
          std::string text = lossy(tok);
          std::string tip = best_match(text, names);
          fail("unrecognized subcommand '" + text + "'", true,
               tip.empty() ? "" : "a similar subcommand exists: '" + tip + "'");
        }
      }
      if (next_positional < positionals.size()) {
        size_t index = positionals[next_positional];
        store(levels_.size() - 1, index, tok);
        if (!cmd.args[index].is_multiple) ++next_positional;
        continue;
      }
      fail("unexpected argument '" + lossy(tok) + "' found", true);
    }
    finish_level(chose_subcommand);
  }

  void finish_level(bool chose_subcommand) {
    Level& level = current();
    const Command& cmd = *level.cmd;
    if (!chose_subcommand) {
      if (cmd.is_help_when_empty && !level.any_word) help(false, true);
      if (cmd.is_subcommand_required && !cmd.subcommands.empty()) {
        std::string list;
        for (const Command& s : cmd.subcommands)
          if (!s.is_hidden) list += s.name + ", ";
        list += "help";
        fail("'" + fmt::format("{}", fmt::join(level.path, " ")) + "' requires a subcommand but one was not provided\n  [subcommands: " +
                 list + "]",
             true);
      }
    }
    auto index_of = [&](std::string_view id) -> size_t {
      for (size_t i = 0; i < cmd.args.size(); ++i)
        if (cmd.args[i].id == id) return i;
      return SIZE_MAX;
    };
    for (size_t i = 0; i < cmd.args.size(); ++i) {
      if (!level.given[i]) continue;
      for (const auto& other : cmd.args[i].conflicts_with) {
        size_t j = index_of(other);
        if (j != SIZE_MAX && level.given[j])
          fail("the argument '" + display_name(cmd.args[i]) + "' cannot be used with '" + display_name(cmd.args[j]) +
                   "'",
               true);
      }
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < cmd.args.size(); ++i)
      if (cmd.args[i].is_required && !level.given[i]) missing.push_back(display_name(cmd.args[i]));
    for (size_t i = 0; i < cmd.args.size(); ++i) {
      if (!level.given[i]) continue;
      for (const auto& needed : cmd.args[i].requires_args) {
        size_t j = index_of(needed);
        if (j != SIZE_MAX && !level.given[j]) {
          std::string name = display_name(cmd.args[j]);
          if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
        }
      }
    }
    if (!missing.empty()) {
      std::string text = "the following required arguments were not provided:";
      for (const auto& m : missing) text += "\n  " + m;
      fail(text, true);
    }
    for (size_t i = 0; i < cmd.args.size(); ++i) {
      const Arg& a = cmd.args[i];
      if (level.given[i]) continue;
      Matches::Slot* slot = level.matches->slot(a.id);
      if (a.kind == ValueKind::flag) {
        slot->values.push_back(Matches::Value{"", 0});
        slot->from_default = true;
      } else if (a.default_text) {
        slot->values.push_back(convert(a, std::string(*a.default_text)));
        slot->from_default = true;
      }
    }
  }

  const Command& root_;
  const std::vector<std::string>& args_;
  std::string program_;
  std::vector<Level> levels_;
  size_t pos_ = 0;
};

}  // namespace

Arg Arg::positional(std::string_view id) {
  Arg a;
  a.value_name = upper_id(id);
  a.id = id;
  return a;
}

Arg Arg::option(std::string_view id) {
  Arg a;
  a.value_name = upper_id(id);
  a.long_name = long_from_id(id);
  a.id = id;
  return a;
}

Arg Arg::flag(std::string_view id) {
  Arg a = option(id);
  a.kind = ValueKind::flag;
  a.value_name.clear();
  return a;
}

const Command* Command::find_subcommand(std::string_view sub) const {
  for (const Command& c : subcommands)
    if (c.name == sub) return &c;
  return nullptr;
}

std::variant<Matches, ParseExit> parse_args(const Command& root, const std::vector<std::string>& args) {
  try {
    return Parser(root, args).run();
  } catch (Stop& stop) {
    return std::move(stop.exit);
  }
}

ParseExit error_exit(const Command& root, std::string_view program, std::string_view message) {
  std::string text = "error: " + std::string(message) + "\n";
  text += "\nUsage: " + usage_line(root, {std::string(program)}, {}) + "\n";
  text += "\nFor more information, try '--help'.\n";
  return ParseExit{2, text, false};
}

std::variant<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::string("invalid digit found in string");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

std::variant<uint16_t, std::string> parse_port(std::string_view text) {
  // Read as a signed 64-bit number first, then check the range.
  if (text.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::string("invalid digit found in string");
  uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10)
      return std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    magnitude = magnitude * 10 + digit;
  }
  if (negative && magnitude > 0) return "-" + std::to_string(magnitude) + " is not in 0..=65535";
  if (magnitude > 65535) return std::to_string(magnitude) + " is not in 0..=65535";
  return static_cast<uint16_t>(magnitude);
}

}  // namespace qb::cli
