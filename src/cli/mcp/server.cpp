/*
 * Runs a line-based JSON-RPC loop: a line from standard input is bounded, checked as UTF-8,
 * parsed, answered and written out before the next is read. Requests are handled one after
 * another, so the tools share the server's store, LLM client and remote browser slot without a
 * lock here. Bad JSON costs one error answer, while bad UTF-8 or a failed write ends the loop by
 * exception. Tool calls go through call_tool, whose outcome becomes a protocol error, a failed
 * result or a value.
 */
#include "cli/mcp/server.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/commands/folder.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "cli/mcp/catalogue.hpp"
#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/line_reader.hpp"
#include "core/repo.hpp"
#include "memory/settings/config.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/json/rpc.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli::mcp {

namespace {

using nlohmann::json;

// Past this a line is answered as unparsable and skipped, so one runaway line can't exhaust memory.
constexpr size_t kMaxLine = size_t{64} << 20;

constexpr std::string_view kInstructions =
    "Quillbarrow tracks goals broken into tasks with acceptance criteria. Call get_next_task to find the next "
    "actionable task, set_task_status with in_progress when you start, and complete_task with result pass or fail "
    "(plus notes) when you finish. Use create_goal with plan=true to turn a new goal into tasks.";

json initialize_result(const McpServer& server, const json& params) {
  // One of the two other revisions named below is echoed when the client asks for it; an unknown,
  // missing or non-string one is answered with this default, and the client decides whether to go
  // on.
  std::string version = "2025-06-18";
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      if (asked == "2025-03-26" || asked == "2024-11-05") version = asked;
    }
  }
  // A set bit means switched off. Without goals the instructions are empty, since their text
  // speaks of goals and tasks only.
  const bool goals_on = !(server.disabled_features() & memory::settings::feature_bit(memory::settings::AgentFeature::goals));
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "quillbarrow"}, {"version", "0.1.0"}}},
          {"instructions", goals_on ? std::string(kInstructions) : std::string()}};
}

}  // namespace

json tool_value_result(json value) {
  if (value.is_object() && value.contains("_image")) {
    // Taken out before the rest is dumped, so the picture's data isn't sent a second time inside
    // the text.
    json image = std::move(value["_image"]);
    value.erase("_image");
    auto member = [&](const char* key) { return image.is_object() && image.contains(key) ? image[key] : json(nullptr); };
    return {{"content", json::array({{{"type", "image"}, {"data", member("data")}, {"mimeType", member("mimeType")}},
                                     {{"type", "text"}, {"text", dump_json(value)}}})},
            {"isError", false}};
  }
  // Dumped before value is moved into structuredContent below; the other way round the text would
  // come from an emptied value.
  std::string text = dump_json(value);
  return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"structuredContent", std::move(value)},
          {"isError", false}};
}

namespace {

void write_line(const json& answer) {
  std::string line = dump_json(answer);
  line += '\n';
  // The flush hands the answer over at once. Output to a pipe is otherwise held until the buffer
  // fills, and the client would wait for an answer already made.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    fail("writing standard output: {}", std::strerror(errno));
}

}  // namespace

uint16_t McpServer::disabled_features() const {
  try {
    return memory::settings::load_memory_config().features_off;
  } catch (const std::exception&) {
    return memory::settings::kDefaultFeaturesOff;
  }
}

std::optional<json> handle_request(McpServer& server, const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto id_it = request.find("id");
  // Only an absent id makes a notification; an explicit null id is present and gets an answer.
  if (id_it == request.end()) return std::nullopt;
  const json& id = *id_it;
  auto method_it = request.find("method");
  const std::string method =
      method_it != request.end() && method_it->is_string() ? method_it->get<std::string>() : std::string();
  auto params_it = request.find("params");
  const json params = params_it != request.end() ? *params_it : json(nullptr);

  json result;
  if (method == "ping") {
    result = json::object();
  } else if (method == "initialize") {
    result = initialize_result(server, params);
  } else if (method == "tools/list") {
    result = {{"tools", listed_tools(server.disabled_features())}};
  } else if (method == "tools/call") {
    // A missing name stays empty and is left to call_tool. Arguments that aren't an object are
    // replaced by an empty one, so call_tool is always given an object.
    std::string name;
    json args = json::object();
    if (params.is_object()) {
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end() && it->is_object()) args = *it;
    }
    ToolOutcome outcome = call_tool(server, name, args);
    // A name that no tool has is an error of the protocol. A tool that failed gives a normal
    // result marked isError, so the agent can read the text and react.
    if (auto* unknown = std::get_if<UnknownTool>(&outcome)) return rpc_error(id, -32602, "unknown tool: " + unknown->name);
    if (auto* failure = std::get_if<ToolFailure>(&outcome))
      result = {{"content", json::array({{{"type", "text"}, {"text", failure->text}}})}, {"isError", true}};
    else
      result = tool_value_result(std::move(std::get<json>(outcome)));
  } else {
    return rpc_error(id, -32601, "method not found: " + method);
  }
  return rpc_result(id, std::move(result));
}

void run_mcp_server() {
  core::store::Store store = commands::open_store();
  core::llm::Llm llm = commands::load_llm();
  core::store::RepoContext repo;
  try {
    core::ProjectInfo project = core::detect_project(commands::current_folder());
    repo = {std::move(project.languages), std::move(project.repo)};
  } catch (const std::exception&) {
    // No readable working folder: no repository and no languages.
  }
  // Built once for the whole session, so a browser run opened by one call is found by the next.
  McpServer server{std::move(store), std::move(llm), std::move(repo)};

  LineReader reader(STDIN_FILENO, kMaxLine);
  std::string line;
  for (;;) {
    const LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::end) return;
    // A line too long to hold is answered and skipped; a line that is not text ends the
    // stream, as a read error does, unanswered.
    if (status == LineReader::Status::too_long) {
      write_line(rpc_error(nullptr, -32700, "parse error: line longer than 64 MiB"));
      continue;
    }
    if (!is_utf8(line)) fail("reading standard input: a line is not valid UTF-8");
    // Blank lines, also those of white space alone, get no answer.
    if (trim_white_space(line).empty()) continue;
    json request;
    try {
      request = parse_json_strict(line);
    } catch (const std::exception& e) {
      // The id can't be known from a line that didn't parse, so the answer carries null.
      write_line(rpc_error(nullptr, -32700, "parse error: " + chain_text(e)));
      continue;
    }
    if (std::optional<json> answer = handle_request(server, request)) write_line(*answer);
  }
}

}  // namespace qb::cli::mcp
