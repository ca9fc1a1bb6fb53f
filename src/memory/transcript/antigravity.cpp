#include "memory/transcript/antigravity.hpp"

#include <fmt/format.h>

#include <deque>
#include <vector>

#include "memory/transcript/lines.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/antigravity_transcripts.hpp"

namespace qb::memory::transcript {
namespace {

struct Step {
  std::string type;
  uint64_t index = 0;
  std::string created_at;
  std::string content;
};

std::optional<Step> read_step(const Json& line) {
  const std::string* type = string_member(line, "type");
  if (!type || (*type != "USER_INPUT" && *type != "PLANNER_RESPONSE" && *type != "GENERIC")) return std::nullopt;
  Step step;
  step.type = *type;
  if (auto it = line.find("step_index"); it != line.end() && it->is_number_unsigned()) step.index = it->get<uint64_t>();
  if (const std::string* at = string_member(line, "created_at")) step.created_at = *at;
  if (const std::string* content = string_member(line, "content")) step.content = *content;
  return step;
}

// Whether a tool's output reports a failed command ("Command exited with code N" within its
// first ten lines, N not 0).
bool output_is_error(std::string_view content) {
  constexpr std::string_view kExit = "Command exited with code ";
  size_t start = 0;
  for (int n = 0; n < 10 && start <= content.size(); ++n) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? content.size() + 1 : end + 1;
    line = trim_white_space(line);
    if (line.size() < 25 || !line.starts_with(kExit)) continue;
    std::string_view rest = line.substr(kExit.size());
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    auto value = parse_unsigned(rest, negative ? 2147483648ull : 2147483647ull);
    if (value && !rest.starts_with('+')) return *value != 0;
  }
  return false;
}

Json arg(const Json& args, const char* name) {
  const Json* given = Arguments(args, kOptionalArguments).find(name);
  return given ? unquote_json_value(*given) : Json(nullptr);
}

std::pair<std::string, Json> claude_tool(const std::string& name, const Json& args) {
  if (name == "read_file") return {"Read", {{"file_path", arg(args, "Path")}}};
  if (name == "edit_file") return {"Edit", {{"file_path", arg(args, "Path")}}};
  if (name == "write_file") return {"Write", {{"file_path", arg(args, "Path")}}};
  if (name == "search_web") return {"WebSearch", {{"query", arg(args, "query")}}};
  if (name == "run_command") return {"Bash", {{"command", arg(args, "CommandLine")}}};
  if (name == "invoke_subagent")
    return {"Agent", {{"prompt", arg(args, "Prompt")}, {"subagent_type", arg(args, "TypeName")}}};
  return {name, args};
}

std::string line_of(const char* type, const std::string& at, Json content) {
  OrderedJson line = OrderedJson::object();
  line["type"] = type;
  line["timestamp"] = at;
  line["message"] = OrderedJson::object();
  line["message"]["content"] = std::move(content);
  return dump_json(line);
}

}  // namespace

bool is_antigravity_transcript(std::string_view text) {
  size_t start = 0;
  for (int n = 0; n < 5 && start < text.size(); ++n) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (trim_white_space(line).empty()) continue;
    if (line.size() > kMaxTranscriptLine) return false;
    Json value;
    try {
      value = parse_json_strict(line);
    } catch (const std::exception&) {
      return false;
    }
    if (!value.is_object()) return false;
    if (value.contains("step_index")) return true;
    const std::string* type = string_member(value, "type");
    return type && (*type == "GENERIC" || *type == "PLANNER_RESPONSE" || *type == "USER_INPUT");
  }
  return false;
}

std::string antigravity_transcript_as_claude(std::string text) {
  if (!is_antigravity_transcript(text)) return text;
  std::vector<std::string> out;
  std::deque<std::string> open_ids;
  for_each_json_line(text, [&](const Json& line) {
    std::optional<Step> step = read_step(line);
    if (!step) return;
    if (step->type == "USER_INPUT") {
      std::string request = user_request_text(step->content);
      if (!request.empty()) out.push_back(line_of("user", step->created_at, request));
    } else if (step->type == "PLANNER_RESPONSE") {
      Json blocks = Json::array();
      if (!trim_white_space(step->content).empty()) blocks.push_back({{"type", "text"}, {"text", step->content}});
      if (auto calls = line.find("tool_calls"); calls != line.end() && calls->is_array()) {
        for (size_t i = 0; i < calls->size(); ++i) {
          const Json& call = (*calls)[i];
          const std::string* name = string_member(call, "name");
          const Json args = call.is_object() && call.contains("args") ? call["args"] : Json(nullptr);
          std::string id = fmt::format("agy_{}_{}", step->index, i);
          open_ids.push_back(id);
          auto [tool, input] = claude_tool(name ? *name : std::string(), args);
          blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}});
        }
      }
      if (!blocks.empty()) out.push_back(line_of("assistant", step->created_at, std::move(blocks)));
    } else {
      std::string id;
      if (open_ids.empty()) {
        id = fmt::format("agy_res_{}", step->index);
      } else {
        id = open_ids.front();
        open_ids.pop_front();
      }
      Json result = {{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", output_is_error(step->content)},
                     {"content", step->content}};
      out.push_back(line_of("user", step->created_at, Json::array({result})));
    }
  });
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) joined += '\n';
    joined += out[k];
  }
  return joined;
}

std::string user_request_text(std::string_view text) {
  return std::string(trim_white_space(session::agents::cut_user_request(text)));
}

std::optional<std::pair<uint64_t, std::string>> last_user_input_step(const std::optional<std::filesystem::path>& log) {
  if (!log) return std::nullopt;
  // The log's end is enough for its last user input, and nothing but a regular file is read.
  std::optional<FileTail> text = read_file_tail(*log, kHookTranscriptBudget);
  if (!text) return std::nullopt;
  std::optional<std::pair<uint64_t, std::string>> found;
  // The last user input wins; reading forward keeps one parse per line.
  for_each_json_line(text->bytes, [&](const Json& line) {
    const std::string* type = string_member(line, "type");
    if (!type || *type != "USER_INPUT") return;
    uint64_t index = 0;
    if (auto it = line.find("step_index"); it != line.end() && it->is_number_unsigned()) index = it->get<uint64_t>();
    const std::string* content = string_member(line, "content");
    found.emplace(index, user_request_text(content ? *content : std::string()));
  });
  return found;
}

Json unquote_json_value(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      try {
        Json inner = parse_json_strict(s);
        if (inner.is_string()) return inner;
      } catch (const std::exception&) {
        // Not JSON inside the quotes: the value as it is.
      }
    }
  }
  return value;
}

}  // namespace qb::memory::transcript
