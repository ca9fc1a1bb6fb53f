#include "platform/fs/ignore_file.hpp"

namespace qb {

namespace {

// Drops trailing spaces (not tabs) unless the first of them is escaped with '\'.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t keep = line.size();
  bool in_spaces = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!in_spaces) keep = i;
      in_spaces = true;
    } else {
      if (line[i] == '\\' && ++i == line.size()) return line;  // a lone '\' at the end: kept as is
      in_spaces = false;
    }
  }
  return in_spaces ? line.substr(0, keep) : line;
}

// Length of the part before the first wildcard or escape.
size_t literal_length(std::string_view pattern) {
  size_t n = pattern.find_first_of("*?[\\");
  return n == std::string_view::npos ? pattern.size() : n;
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile file;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);

    Line parsed{"", WildPattern("", WildMode::path)};
    if (!line.empty() && line[0] == '!') {
      parsed.negative = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      parsed.folder_only = true;
      line.remove_suffix(1);
    }
    parsed.base_name = line.find('/') == std::string_view::npos;
    if (parsed.base_name) {
      parsed.rest = WildPattern(line, WildMode::name);
    } else {
      if (line[0] == '/') line.remove_prefix(1);
      size_t lead = literal_length(line);
      parsed.prefix = std::string(line.substr(0, lead));
      parsed.rest = WildPattern(line.substr(lead), WildMode::path);
    }
    file.lines_.push_back(std::move(parsed));
  }
  return file;
}

IgnoreMatch IgnoreFile::match(std::string_view path, bool is_folder) const {
  std::string_view name = path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    if (line->folder_only && !is_folder) continue;
    bool hit = line->base_name
                   ? line->rest.matches(name)
                   : path.substr(0, line->prefix.size()) == line->prefix &&
                         line->rest.matches(path.substr(std::min(line->prefix.size(), path.size())));
    if (hit) return line->negative ? IgnoreMatch::kept : IgnoreMatch::ignored;
  }
  return IgnoreMatch::none;
}

}  // namespace qb
