#include "cli/arg_parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/text.hpp"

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

// UTF-8 decoded into scalar values; bytes that do not decode become U+FFFD.
std::u32string decode_lossy(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size() || !is_utf8(s.substr(i, len))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Text shown in messages: invalid UTF-8 replaced.
std::string lossy(std::string_view s) { return is_utf8(s) ? std::string(s) : encode(decode_lossy(s)); }

// The name of an argument as usage shows it.
std::string display_name(const Arg& a) {
  if (a.is_positional()) return "<" + a.value_name + ">" + (a.is_multiple ? "..." : "");
  std::string name = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.kind != ValueKind::flag) name += " <" + a.value_name + ">";
  return name;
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

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string usage_line(const Command& cmd, const std::vector<std::string>& path,
                       const std::vector<const Arg*>& globals) {
  std::string out = join(path, " ");
  std::vector<const Arg*> named;
  for (const Arg* g : globals) named.push_back(g);
  for (const Arg& a : cmd.args)
    if (!a.is_positional()) named.push_back(&a);
  bool optional_named = std::any_of(named.begin(), named.end(), [](const Arg* a) { return !a->is_required; });
  if (optional_named) out += " [OPTIONS]";
  for (const Arg* a : named)
    if (a->is_required) out += " " + display_name(*a);
  for (const Arg& a : cmd.args) {
    if (!a.is_positional()) continue;
    if (a.is_required)
      out += " <" + a.value_name + ">";
    else
      out += " [" + a.value_name + "]";
    if (a.is_multiple) out += "...";
  }
  if (!cmd.subcommands.empty()) out += cmd.is_subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string extras(const Arg& a, bool long_help) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (a.default_text && a.kind != ValueKind::flag) add("[default: " + std::string(*a.default_text) + "]");
  bool value_helps = std::any_of(a.words.begin(), a.words.end(), [](const PossibleValue& v) { return !v.help.empty(); });
  if (!a.words.empty() && !(long_help && value_helps)) {
    std::string list;
    for (const auto& v : a.words) {
      if (!list.empty()) list += ", ";
      list += v.name;
    }
    add("[possible values: " + list + "]");
  }
  return out;
}

void render_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows,
                 const std::vector<std::string>& after) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [left, right] = rows[i];
    out += "  " + left;
    if (!right.empty()) out += std::string(width - left.size() + 2, ' ') + right;
    out += '\n';
    if (!after.empty()) out += after[i];
  }
}

std::string help_page(const Command& cmd, const std::vector<std::string>& path,
                      const std::vector<const Arg*>& globals, bool long_help) {
  std::string out;
  if (!cmd.about_text.empty()) out += std::string(cmd.about_text) + "\n\n";
  out += "Usage: " + usage_line(cmd, path, globals) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& sub : cmd.subcommands)
      if (!sub.is_hidden) rows.emplace_back(sub.name, std::string(sub.about_text));
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    render_rows(out, rows, {});
  }

  auto arg_rows = [&](bool positional) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> after;
    std::vector<const Arg*> list;
    if (!positional)
      for (const Arg* g : globals) list.push_back(g);
    for (const Arg& a : cmd.args)
      if (a.is_positional() == positional) list.push_back(&a);
    for (const Arg* a : list) {
      std::string left;
      if (positional) {
        left = (a->is_required ? "<" + a->value_name + ">" : "[" + a->value_name + "]") + (a->is_multiple ? "..." : "");
      } else {
        left = a->short_name ? std::string("-") + a->short_name + (a->long_name.empty() ? "" : ", ") : "    ";
        if (!a->long_name.empty()) left += "--" + a->long_name;
        if (a->kind != ValueKind::flag) left += " <" + a->value_name + ">";
      }
      std::string right(a->help_text);
      std::string more = extras(*a, long_help);
      if (!more.empty()) right += (right.empty() ? "" : " ") + more;
      rows.emplace_back(left, right);
      std::string tail;
      bool value_helps = std::any_of(a->words.begin(), a->words.end(), [](const PossibleValue& v) { return !v.help.empty(); });
      if (long_help && value_helps) {
        tail += "          Possible values:\n";
        for (const auto& v : a->words) {
          tail += "          - " + std::string(v.name);
          if (!v.help.empty()) tail += ": " + std::string(v.help);
          tail += '\n';
        }
      }
      after.push_back(tail);
    }
    return std::make_pair(rows, after);
  };

  auto [pos_rows, pos_after] = arg_rows(true);
  if (!pos_rows.empty()) {
    out += "\nArguments:\n";
    render_rows(out, pos_rows, pos_after);
  }
  auto [opt_rows, opt_after] = arg_rows(false);
  opt_rows.emplace_back("-h, --help", "Print help");
  opt_after.emplace_back();
  if (!cmd.version_text.empty()) {
    opt_rows.emplace_back("-V, --version", "Print version");
    opt_after.emplace_back();
  }
  out += "\nOptions:\n";
  render_rows(out, opt_rows, opt_after);
  return out;
}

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
    std::string text = help_page(*level.cmd, level.path, inherited_globals(), long_help);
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

  std::string best_match(std::string_view given, const std::vector<std::string_view>& candidates) {
    double best = 0.7;
    std::string found;
    for (auto c : candidates) {
      double score = jaro(given, c);
      if (score > best) {
        best = score;
        found = std::string(c);
      }
    }
    return found;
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
    throw Stop{ParseExit{0, help_page(*cmd, path, inherited, true), true}};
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
        fail("'" + join(level.path, " ") + "' requires a subcommand but one was not provided\n  [subcommands: " +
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

void definition_mismatch(std::string_view id, std::string_view reason) {
  std::string text = "Mismatch between definition and access of `" + std::string(id) + "`. " + std::string(reason) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

Matches::Slot* Matches::slot(std::string_view id) {
  for (Slot& s : slots_)
    if (s.id == id) return &s;
  return nullptr;
}

void Matches::add_slot(const Arg& arg) {
  ValueKind kind = arg.kind == ValueKind::word && arg.words_as_text ? ValueKind::text : arg.kind;
  if (!slot(arg.id)) slots_.push_back(Slot{std::string(arg.id), kind, false, {}});
}

void Matches::set_subcommand(std::string name, Matches sub) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<Matches>(std::move(sub));
}

Matches::Slot& Matches::checked(std::string_view id, ValueKind kind) {
  Slot* s = slot(id);
  if (!s) definition_mismatch(id, "The argument is not defined for this command");
  if (s->kind != kind)
    definition_mismatch(id, fmt::format("Could not read a {} value as {}", word(s->kind), word(kind)));
  return *s;
}

namespace {
template <typename T, typename F>
std::optional<T> take_one(Matches::Slot& s, F&& get) {
  if (s.values.empty()) return std::nullopt;
  T out = get(s.values.front());
  s.values.clear();
  return out;
}
}  // namespace

std::optional<std::string> Matches::take_text(std::string_view id) {
  return take_one<std::string>(checked(id, ValueKind::text), [](Value& v) { return std::move(v.text); });
}
std::optional<std::filesystem::path> Matches::take_path(std::string_view id) {
  return take_one<std::filesystem::path>(checked(id, ValueKind::path),
                                         [](Value& v) { return std::filesystem::path(std::move(v.text)); });
}
std::optional<uint64_t> Matches::take_u64(std::string_view id) {
  return take_one<uint64_t>(checked(id, ValueKind::u64), [](Value& v) { return v.number; });
}
std::optional<uint16_t> Matches::take_port(std::string_view id) {
  return take_one<uint16_t>(checked(id, ValueKind::port), [](Value& v) { return static_cast<uint16_t>(v.number); });
}
std::optional<std::string> Matches::take_word(std::string_view id) {
  return take_one<std::string>(checked(id, ValueKind::word), [](Value& v) { return std::move(v.text); });
}
std::optional<bool> Matches::take_flag(std::string_view id) {
  return take_one<bool>(checked(id, ValueKind::flag), [](Value& v) { return v.number != 0; });
}
std::vector<std::string> Matches::take_texts(std::string_view id) {
  std::vector<std::string> out;
  for (Value& v : checked(id, ValueKind::text).values) out.push_back(std::move(v.text));
  slot(id)->values.clear();
  return out;
}
std::vector<std::filesystem::path> Matches::take_paths(std::string_view id) {
  std::vector<std::filesystem::path> out;
  for (Value& v : checked(id, ValueKind::path).values) out.emplace_back(std::move(v.text));
  slot(id)->values.clear();
  return out;
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, Matches> out(std::move(sub_name_), std::move(*sub_));
  sub_.reset();
  return out;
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

std::string render_help(const Command& cmd, const std::vector<std::string>& path, bool long_help) {
  return help_page(cmd, path, {}, long_help);
}

double jaro(std::string_view a_text, std::string_view b_text) {
  std::u32string a = decode_lossy(a_text), b = decode_lossy(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_used(a.size()), b_used(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0, hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t half_transpositions = 0, k = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_used[i]) continue;
    while (!b_used[k]) ++k;
    if (a[i] != b[k]) ++half_transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  double t = static_cast<double>(half_transpositions / 2);
  return (m / a.size() + m / b.size() + (m - t) / m) / 3.0;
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
