#include "memory/transcript/lines.hpp"

namespace qb::memory::transcript {

void for_each_json_line(std::string_view text, const std::function<void(const Json&)>& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.size() > kMaxTranscriptLine) continue;
    Json value;
    try {
      value = parse_json_strict(line);
    } catch (const std::exception&) {
      continue;
    }
    visit(value);
  }
}

const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace qb::memory::transcript
