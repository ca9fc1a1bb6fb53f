#include "memory/transcript/lines.hpp"

#include "platform/json/member.hpp"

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

std::vector<std::string_view> transcript_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

const Json* message_content(const Json& line) {
  const Json* message = member(line, "message");
  return message ? member(*message, "content") : nullptr;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

void for_each_content_item(const Json& line, const std::function<void(const ContentItem&)>& visit) {
  const Json* content = message_content(line);
  if (!content || !content->is_array()) return;
  for (const Json& item : *content) {
    const std::string* type = string_member(item, "type");
    if (!type) continue;
    if (*type != "tool_use") {
      visit(ContentItem{item, *type});
    } else if (const std::string* tool = string_member(item, "name")) {
      visit(ContentItem{item, *type, tool, member(item, "input")});
    }
  }
}

bool tool_result_failed(const Json& item) {
  const Json* is_error = member(item, "is_error");
  return is_error && is_error->is_boolean() && is_error->get<bool>();
}

}  // namespace qb::memory::transcript
