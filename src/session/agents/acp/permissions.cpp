#include "session/agents/acp/permissions.hpp"

#include <filesystem>
#include <system_error>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include <fmt/format.h>
#include "session/agents/acp/json_members.hpp"
#include "session/json_text.hpp"

namespace qb::session::agents::acp {
namespace fs = std::filesystem;

namespace {

bool has_non_null(const Json& input, std::string_view key) {
  const Json* found = member_of(input, key);
  return found && !found->is_null();
}

}  // namespace

std::optional<std::string> kiro_tool_kind(std::string_view name) {
  struct Entry {
    std::string_view name, kind;
  };
  static constexpr Entry kTable[] = {
      {"read", "read"},       {"fs_read", "read"},       {"grep", "search"},       {"glob", "search"},
      {"code", "search"},     {"write", "edit"},         {"fs_write", "edit"},     {"str_replace", "edit"},
      {"delete", "delete"},   {"fs_delete", "delete"},   {"fetch", "fetch"},       {"web_fetch", "fetch"},
      {"web_search", "fetch"}, {"shell", "execute"},     {"execute", "execute"},   {"run_command", "execute"},
      {"execute_bash", "execute"}};
  for (const Entry& entry : kTable) {
    if (entry.name == name) return std::string(entry.kind);
  }
  return std::nullopt;
}

ChatItem::Permission permission_item_from_request(const Json& id, const Json& params, const Json* known) {
  const Json call = copy_of(params, "toolCall");
  const Json kiro = copy_of(copy_of(params, "_meta"), "kiro");
  const Json consent = copy_of(kiro, "consent");

  Json input = Json::object();
  if (const Json* raw = member_of(call, "rawInput"); raw && raw->is_object() && !raw->empty()) {
    input = *raw;
  } else if (known && known->is_object()) {
    input = *known;
  }

  std::optional<std::string> kind = text_of(call, "kind");
  if (!kind) kind = text_of(input, "_kind");
  if (!kind) {
    if (auto tool = text_of(kiro, "toolId")) kind = kiro_tool_kind(*tool);
  }
  if (!kind) {
    if (auto capability = text_of(consent, "capability")) kind = kiro_tool_kind(*capability);
  }
  if (kind) input["_kind"] = *kind;

  if (!has_non_null(input, "command")) {
    if (auto command = text_of(kiro, "command")) input["command"] = *command;
  }
  if (!has_non_null(input, "path") && !has_non_null(input, "file_path") && !has_non_null(input, "_locations") &&
      text_of(input, "_kind") != "execute") {
    if (auto resource = text_of(consent, "resource")) {
      fs::path root = text_of(consent, "workspaceRoot").value_or("");
      input["path"] = (root / *resource).string();
    }
  }

  ChatItem::Permission item;
  item.request_id = json_compact(id);
  item.tool_use_id = text_of(call, "toolCallId");
  item.tool_name = text_of(call, "title").value_or(text_of(call, "kind").value_or("a tool"));
  item.description = text_of(call, "title");
  item.input = std::move(input);
  if (const Json* options = member_of(params, "options"); options && options->is_array()) {
    item.suggestions.assign(options->begin(), options->end());
  }
  return item;
}

Json acp_permission_reply(std::optional<Decision> decision, const std::vector<Json>& options) {
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  if (!decision) return cancelled;
  std::string_view wanted[2];
  switch (*decision) {
    case Decision::allow: wanted[0] = "allow_once", wanted[1] = "allow_always"; break;
    case Decision::allow_session: wanted[0] = "allow_always", wanted[1] = "allow_once"; break;
    case Decision::deny: wanted[0] = "reject_once", wanted[1] = "reject_always"; break;
  }
  for (std::string_view kind : wanted) {
    for (const Json& option : options) {
      if (text_of(option, "kind") != kind) continue;
      std::optional<std::string> id = text_of(option, "optionId");
      if (!id) return cancelled;
      return {{"outcome", {{"optionId", *id}, {"outcome", "selected"}}}};
    }
  }
  return cancelled;
}

Json read_text_file_reply(const Json& params, const std::string& path) {
  if (!text_of(params, "path")) fail("no path");
  std::string text = read_file(path);
  if (!is_utf8(text)) {
    Error error("stream did not contain valid UTF-8");
    error.context(fmt::format("reading {}", path));
    throw error;
  }
  const std::optional<uint64_t> line = count_of(params, "line");
  const uint64_t start = line && *line > 0 ? *line - 1 : 0;
  const std::optional<uint64_t> limit = count_of(params, "limit");
  if (start == 0 && !limit) return {{"content", std::move(text)}};

  std::string out;
  uint64_t index = 0, kept = 0;
  size_t from = 0;
  for (;;) {
    const size_t end = text.find('\n', from);
    const std::string_view piece =
        std::string_view(text).substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (index >= start) {
      if (limit && kept >= *limit) break;
      if (kept > 0) out += '\n';
      out += piece;
      ++kept;
    }
    ++index;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return {{"content", std::move(out)}};
}

void write_text_file(const Json& params, const std::string& path) {
  if (!text_of(params, "path")) fail("no path");
  const std::optional<std::string> content = text_of(params, "content");
  if (!content) fail("no content");
  const fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw os_error(ec.value());
  }
  write_file_atomic(target, *content);
}

}  // namespace qb::session::agents::acp
