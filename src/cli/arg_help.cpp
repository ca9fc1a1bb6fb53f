#include "cli/arg_help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/text/columns.hpp"

namespace qb::cli {

namespace {

// The bracketed notes after an argument's help: its default, and its possible values unless
// long help lists them with their own help lines.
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

// The narrowest a wrapped help text gets, however far its column is indented.
constexpr size_t kMinHelpWidth = 30;

// `text` after `indent` characters already on its line: wrapped so that no line passes
// `columns` (0: not wrapped), its later lines indented as far. Ends with a line feed.
std::string wrapped(std::string_view text, size_t indent, size_t columns) {
  if (columns == 0) return std::string(text) + '\n';
  const size_t room = columns > indent + kMinHelpWidth ? columns - indent : kMinHelpWidth;
  std::string out;
  for (const std::string& line : wrap_words(text, room))
    out += (out.empty() ? "" : std::string(indent, ' ')) + line + '\n';
  return out;
}

// Two columns, the right one aligned after the longest left one and wrapped to `columns`;
// `after[i]`, when given, follows row i.
void render_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows,
                 const std::vector<std::string>& after, size_t columns) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [left, right] = rows[i];
    out += "  " + left;
    if (right.empty()) out += '\n';
    else out += std::string(width - left.size() + 2, ' ') + wrapped(right, width + 4, columns);
    if (!after.empty()) out += after[i];
  }
}

}  // namespace

std::string display_name(const Arg& a) {
  if (a.is_positional()) return "<" + a.value_name + ">" + (a.is_multiple ? "..." : "");
  std::string name = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.kind != ValueKind::flag) name += " <" + a.value_name + ">";
  return name;
}

std::string usage_line(const Command& cmd, const std::vector<std::string>& path,
                       const std::vector<const Arg*>& globals) {
  std::string out = fmt::format("{}", fmt::join(path, " "));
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

std::string help_page(const Command& cmd, const std::vector<std::string>& path,
                      const std::vector<const Arg*>& globals, bool long_help, size_t columns) {
  std::string out;
  if (!cmd.about_text.empty()) out += wrapped(cmd.about_text, 0, columns) + "\n";
  out += "Usage: " + usage_line(cmd, path, globals) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command& sub : cmd.subcommands)
      if (!sub.is_hidden) rows.emplace_back(sub.name, std::string(sub.about_text));
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    render_rows(out, rows, {}, columns);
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
          const std::string value = std::string(v.name) + (v.help.empty() ? "" : ": " + std::string(v.help));
          tail += "          - " + wrapped(value, 12, columns);
        }
      }
      after.push_back(tail);
    }
    return std::make_pair(rows, after);
  };

  auto [pos_rows, pos_after] = arg_rows(true);
  if (!pos_rows.empty()) {
    out += "\nArguments:\n";
    render_rows(out, pos_rows, pos_after, columns);
  }
  auto [opt_rows, opt_after] = arg_rows(false);
  opt_rows.emplace_back("-h, --help", "Print help");
  opt_after.emplace_back();
  if (!cmd.version_text.empty()) {
    opt_rows.emplace_back("-V, --version", "Print version");
    opt_after.emplace_back();
  }
  out += "\nOptions:\n";
  render_rows(out, opt_rows, opt_after, columns);
  return out;
}

std::string render_help(const Command& cmd, const std::vector<std::string>& path, bool long_help) {
  return help_page(cmd, path, {}, long_help, 0);
}

}  // namespace qb::cli
