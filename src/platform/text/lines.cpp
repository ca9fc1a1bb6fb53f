#include "platform/text/lines.hpp"

#include <optional>

#include "platform/text/unicode.hpp"

namespace qb {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text))
    if (!trim_white_space(line).empty()) lines.emplace_back(line);
  return lines;
}

std::string_view first_line(std::string_view text) {
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string reason_line(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty()) return "";
  std::string line(lines[0]);
  if (!line.ends_with(':')) return line;
  // The list's items: the next line that is not blank, then every later one indented as it is.
  // A line between them (an item's message running over lines) continues the item before it.
  std::optional<std::string_view> indent;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view item = trim_white_space(lines[i]);
    if (item.empty()) continue;
    std::string_view lead = lines[i].substr(0, lines[i].find_first_not_of(" \t"));
    if (indent && (indent->empty() || lead != *indent)) continue;
    line += indent ? "; " : " ";
    line += item;
    indent = lead;
  }
  return line;
}

}  // namespace qb
