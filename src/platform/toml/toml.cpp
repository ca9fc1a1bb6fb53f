#include "platform/toml/toml.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "platform/text/text.hpp"

namespace qb {

namespace {

// The code point of the valid UTF-8 sequence of `n` bytes at `p`.
char32_t code_point(const char* p, size_t n) {
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i])); };
  switch (n) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// Characters no literal string may hold: controls other than tab and line feed, and the
// vertical whitespace beyond ASCII (which readers may take for a line break).
bool needs_escape(char32_t c) {
  return (c <= 0x1F && c != U'\t' && c != U'\n') || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_bare_key(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `text` as a key or as a string value, in toml++'s choice of form wherever that form reads
// back as `text`. Where it does not, this departs from it: a key is bare only when it holds
// nothing but the ASCII letters, digits, '_' and '-' of TOML 1.0 (toml++ also wrote keys holding
// ', a tab, a line break, '+' or letters beyond ASCII bare); a key never spans lines; a multi-line
// literal never holds three quotes in a row; and a multi-line string that starts with a line
// break gets one more, since readers drop the one right after the opening quotes.
std::string string_text(std::string_view text, bool key) {
  if (!is_utf8(text)) throw Error("a TOML key or string must be UTF-8 text");
  if (text.empty()) return "''";
  if (key && is_bare_key(text)) return std::string(text);

  bool line_breaks = text.find('\n') != std::string_view::npos;
  bool single_quotes = text.find('\'') != std::string_view::npos;
  bool escapes = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    escapes = escapes || needs_escape(code_point(text.data() + i, n));
    i += n;
  }
  const bool multi_line = !key && line_breaks;
  const std::string_view lead = multi_line && text.front() == '\n' ? "\n" : "";

  const bool literal = !escapes && (multi_line ? text.find("'''") == std::string_view::npos
                                               : !single_quotes && !line_breaks);
  if (literal) {
    std::string_view quote = multi_line ? "'''" : "'";
    return fmt::format("{}{}{}{}", quote, lead, text, quote);
  }

  std::string_view quote = multi_line ? R"(""")" : R"(")";
  std::string out = fmt::format("{}{}", quote, lead);
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    char32_t c = code_point(text.data() + i, n);
    if (c == U'"') out += R"(\")";
    else if (c == U'\\') out += R"(\\)";
    else if (c == U'\n') out += multi_line ? "\n" : R"(\n)";
    else if (c <= 0x1F && c != U'\t') out += toml::impl::control_char_escapes[c];
    else if (needs_escape(c)) out += fmt::format("\\u{:04X}", static_cast<uint32_t>(c));
    else out.append(text.substr(i, n));
    i += n;
  }
  out += quote;
  return out;
}

// The columns `node` takes written inline, counted as toml++'s formatter counts them (so arrays
// break where they always have), stopping once `limit` is reached. toml++'s own count takes the
// logarithm of every number, which is undefined for fractions, infinities and the lowest integer.
size_t inline_columns(const toml::node& node, size_t limit) {
  auto digits = [](double magnitude) -> size_t {
    if (!(magnitude >= 10.0)) return 1;  // fractions, zero and NaN
    if (std::isinf(magnitude)) return 3;  // "inf"
    return static_cast<size_t>(std::log10(magnitude)) + 1;
  };
  switch (node.type()) {
    case toml::node_type::table:
    case toml::node_type::array: {
      const bool table = node.is_table();
      size_t weight = 3;  // "{ }" or "[ ]"
      bool any = false;
      auto add = [&](const toml::node& value, size_t key_columns) {
        any = true;
        weight += key_columns + inline_columns(value, limit) + 2;
        return weight < limit;
      };
      if (table) {
        for (auto&& [key, value] : *node.as_table())
          if (!add(value, key.str().size())) break;
      } else {
        for (auto&& value : *node.as_array())
          if (!add(value, 0)) break;
      }
      return any ? weight : 2;  // "{}" or "[]"
    }
    case toml::node_type::string: return node.as_string()->get().size() + 2;
    case toml::node_type::integer: {
      const int64_t value = node.as_integer()->get();
      if (value == 0) return 1;
      return (value < 0 ? 1 : 0) + digits(std::fabs(static_cast<double>(value)));
    }
    case toml::node_type::floating_point: {
      const double value = node.as_floating_point()->get();
      if (value == 0.0) return 3;  // "0.0"
      return 2 + (value < 0.0 ? 1 : 0) + digits(std::fabs(value));  // ".0"
    }
    case toml::node_type::boolean: return 5;
    case toml::node_type::date:
    case toml::node_type::time: return 10;
    default: return 30;  // date-time
  }
}

// toml++'s TOML layout (its toml_formatter with the default flags: values before sub-tables,
// sub-tables indented, long arrays over several lines) with keys and strings written by
// string_text. toml++'s own formatter writes some keys and strings in forms that do not parse.
class Writer : toml::impl::formatter {
 public:
  // The formatter writes to `out_`, which lives as long as it does.
  explicit Writer(const toml::table& doc)
      : formatter(&doc, nullptr, kConstants, {toml::toml_formatter::default_flags, "    "}), doc_(doc) {
    attach(out_);
  }

  // Once per writer.
  std::string text() {
    decrease_indent();  // so that the document's own keys and tables have no indent
    print_table(doc_);
    return out_.str();
  }

 private:
  static constexpr toml::impl::formatter_constants kConstants = {
      toml::format_flags::none, toml::format_flags::none, "inf", "-inf", "nan", "true", "false"};

  static bool is_section(const toml::node& node) {
    auto* table = node.as_table();
    return table && !table->is_inline();
  }
  static bool is_table_array(const toml::node& node) {
    auto* array = node.as_array();
    return array && array->is_array_of_tables() && !(*array)[0].as_table()->is_inline();
  }

  void print_key(const toml::key& key) { print_unformatted(string_text(key.str(), true)); }

  void print_value_of(const toml::node& node) {
    if (auto* table = node.as_table()) print_inline(*table);
    else if (auto* array = node.as_array()) print_array(*array);
    else if (auto* text = node.as_string()) print_unformatted(string_text(text->get(), false));
    else print_value(node, node.type());
  }

  void print_key_value(const toml::key& key, const toml::node& value) {
    print_key(key);
    print_unformatted(" = ");
    print_value_of(value);
  }

  void print_inline(const toml::table& table) {
    if (table.empty()) return print_unformatted("{}");
    print_unformatted("{ ");
    bool first = true;
    for (auto&& [key, value] : table) {
      if (!first) print_unformatted(", ");
      first = false;
      print_key_value(key, value);
    }
    print_unformatted(" }");
  }

  void print_array(const toml::array& array) {
    if (array.empty()) return print_unformatted("[]");
    const int outer_indent = indent();
    const size_t line_width = 120;
    const bool multi_line =
        inline_columns(array, line_width) + indent_columns() * static_cast<size_t>(std::max(outer_indent, 0)) >=
        line_width;
    print_unformatted("[");
    if (multi_line) {
      if (outer_indent < 0) indent(0);
      increase_indent();
    } else {
      print_unformatted(" ");
    }
    for (size_t i = 0; i < array.size(); ++i) {
      if (i > 0) print_unformatted(multi_line ? "," : ", ");
      if (multi_line) {
        print_newline(true);
        print_indent();
      }
      print_value_of(array[i]);
    }
    if (multi_line) {
      indent(outer_indent);
      print_newline(true);
      print_indent();
    } else {
      print_unformatted(" ");
    }
    print_unformatted("]");
  }

  void print_pending_separator() {
    if (!pending_separator_) return;
    print_newline(true);
    print_newline(true);
    pending_separator_ = false;
  }

  void print_header(std::string_view open, std::string_view close) {
    print_pending_separator();
    print_indent();
    print_unformatted(open);
    for (size_t i = 0; i < key_path_.size(); ++i) {
      if (i > 0) print_unformatted(".");
      print_key(*key_path_[i]);
    }
    print_unformatted(close);
    pending_separator_ = true;
  }

  void print_table(const toml::table& table) {
    for (auto&& [key, value] : table) {
      if (is_section(value) || is_table_array(value)) continue;
      pending_separator_ = true;
      print_newline();
      print_indent();
      print_key_value(key, value);
    }

    for (auto&& [key, value] : table) {
      if (!is_section(value)) continue;
      const toml::table& child = *value.as_table();
      // A table of tables only needs no header of its own.
      bool only_tables = !child.empty();
      for (auto&& [child_key, child_value] : child) {
        only_tables = only_tables && (is_section(child_value) || is_table_array(child_value));
      }
      key_path_.push_back(&key);
      if (!only_tables) {
        increase_indent();
        print_header("[", "]");
      }
      print_table(child);
      key_path_.pop_back();
      if (!only_tables) decrease_indent();
    }

    for (auto&& [key, value] : table) {
      if (!is_table_array(value)) continue;
      increase_indent();
      key_path_.push_back(&key);
      for (const auto& element : *value.as_array()) {
        print_header("[[", "]]");
        print_table(*element.as_table());
      }
      key_path_.pop_back();
      decrease_indent();
    }
  }

  const toml::table& doc_;
  std::ostringstream out_;
  std::vector<const toml::key*> key_path_;
  bool pending_separator_ = false;
};

}  // namespace

std::string toml_text(const toml::table& table) {
  std::string text = Writer(table).text();
  if (!text.empty() && text.back() != '\n') text += '\n';
  // Checked by reading it back, so that no writer can leave a file that no longer loads.
  toml::table again;
  try {
    again = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw Error("the TOML text would not read back: " + toml_error_text(e.source().begin, e.description()));
  }
  if (!same_toml(table, again)) throw Error("the TOML text would read back differently");
  return text;
}

bool same_toml(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (auto* table = a.as_table()) {
    const toml::table& other = *b.as_table();
    if (table->size() != other.size()) return false;
    for (auto&& [key, value] : *table) {
      const toml::node* match = other.get(key.str());
      if (!match || !same_toml(value, *match)) return false;
    }
    return true;
  }
  if (auto* array = a.as_array()) {
    const toml::array& other = *b.as_array();
    if (array->size() != other.size()) return false;
    for (size_t i = 0; i < array->size(); ++i) {
      if (!same_toml((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (auto* number = a.as_floating_point()) {
    double x = number->get(), y = b.as_floating_point()->get();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (auto* text = a.as_string()) return text->get() == b.as_string()->get();
  if (auto* integer = a.as_integer()) return integer->get() == b.as_integer()->get();
  if (auto* flag = a.as_boolean()) return flag->get() == b.as_boolean()->get();
  if (auto* date = a.as_date()) return date->get() == b.as_date()->get();
  if (auto* time = a.as_time()) return time->get() == b.as_time()->get();
  return a.as_date_time()->get() == b.as_date_time()->get();
}

}  // namespace qb
