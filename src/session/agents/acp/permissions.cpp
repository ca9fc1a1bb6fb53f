/*
 * Translates between the agent's JSON and the program's own permission items, and serves file
 * reads and writes. A request is normalised into one input object whose gaps are filled from
 * several places, and the options it offers are kept with the item so that a later decision can be
 * matched against them. Reads are capped in size and checked for UTF-8 before anything is
 * returned. Nothing is shared between calls; file problems are reported by exceptions, which the
 * caller turns into error answers.
 */
#include "session/agents/acp/permissions.hpp"

#include <filesystem>
#include <system_error>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/text.hpp"
#include "session/agents/acp/json_members.hpp"
#include "session/json_text.hpp"
#include <fmt/format.h>

namespace qb::session::agents::acp {
namespace fs = std::filesystem;

namespace {

bool has_non_null(const Json& input, std::string_view key) {
  const Json* found = member(input, key);
  return found && !found->is_null();
}

}  // namespace

// The match is exact and case-sensitive. Different names share one kind, so
// permission_item_from_request can use it for tool ids and for consent capabilities.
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

// Sources are tried in order of preference, and a later one only fills what the earlier ones left
// open.
ChatItem::Permission permission_item_from_request(const Json& id, const Json& params, const Json* known) {
  const Json call = copy_of(params, "toolCall");
  const Json kiro = copy_of(copy_of(params, "_meta"), "kiro");
  const Json consent = copy_of(kiro, "consent");

  // Starts as an object and is replaced only by objects, because the assignments by key below
  // would throw on an array or a string.
  Json input = Json::object();
  // An empty rawInput counts as none: with {} in the request and {"path":"a.txt"} in the chat log,
  // the logged input is used.
  if (const Json* raw = member(call, "rawInput"); raw && raw->is_object() && !raw->empty()) {
    input = *raw;
  } else if (known && known->is_object()) {
    input = *known;
  }

  // The call's own kind wins, then the one already in the input, then the tool id, then the
  // consent's capability. Whatever is found is written back to "_kind", which the path step below
  // reads.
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
  // For an execute call the resource is not taken as a path. An input that already names a file in
  // any of the three ways keeps it.
  if (!has_non_null(input, "path") && !has_non_null(input, "file_path") && !has_non_null(input, "_locations") &&
      text_of(input, "_kind") != "execute") {
    if (auto resource = text_of(consent, "resource")) {
      fs::path root = text_of(consent, "workspaceRoot").value_or("");
      // The path library's join rules apply: "/w" with "src/a.c" gives "/w/src/a.c", while an
      // absolute resource replaces the root.
      input["path"] = (root / *resource).string();
    }
  }

  ChatItem::Permission item;
  // Kept as JSON text, since a request id may be a number or a string.
  item.request_id = dump_json(id);
  item.tool_use_id = text_of(call, "toolCallId");
  // Falls back from the title to the kind the call itself states, not to the kind worked out
  // above.
  item.tool_name = text_of(call, "title").value_or(text_of(call, "kind").value_or("a tool"));
  item.description = text_of(call, "title");
  item.input = std::move(input);
  if (const Json* options = member(params, "options"); options && options->is_array()) {
    item.suggestions.assign(options->begin(), options->end());
  }
  return item;
}

// Cancelling is the answer to every case without a usable option, so the agent always gets a
// well-formed outcome.
Json acp_permission_reply(std::optional<Decision> decision, const std::vector<Json>& options) {
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  if (!decision) return cancelled;
  std::string_view wanted[2];
  switch (*decision) {
    case Decision::allow: wanted[0] = "allow_once", wanted[1] = "allow_always"; break;
    case Decision::allow_session: wanted[0] = "allow_always", wanted[1] = "allow_once"; break;
    case Decision::deny: wanted[0] = "reject_once", wanted[1] = "reject_always"; break;
  }
  // The wanted kinds form the outer loop, so preference beats the order of the options: for allow,
  // a list of allow_always then allow_once still yields allow_once.
  for (std::string_view kind : wanted) {
    for (const Json& option : options) {
      if (text_of(option, "kind") != kind) continue;
      std::optional<std::string> id = text_of(option, "optionId");
      // The first option of a wanted kind settles the matter: without a string id the request is
      // cancelled, and the second kind is not tried.
      if (!id) return cancelled;
      return {{"outcome", {{"optionId", *id}, {"outcome", "selected"}}}};
    }
  }
  return cancelled;
}

namespace {

[[noreturn]] void fail_reading(const std::string& path, const std::string& why) {
  Error error(why);
  error.context(fmt::format("reading {}", path));
  throw error;
}

// The text from the start of line `start` (0-based) up to the end of the `limit`th line after it
// (without its line feed), or to the file's end: what splitting the whole text at every "\n",
// skipping `start` pieces, keeping `limit` and joining them with "\n" gives. The file is read
// in blocks from its start only as far as that end; what is kept never exceeds the cap.
std::string lines_of(const RegularFile& file, const std::string& path, uint64_t start, std::optional<uint64_t> limit) {
  constexpr size_t kBlock = 1 << 16;
  if (limit && *limit == 0) return {};
  std::string kept;
  const auto keep = [&](std::string_view piece) {
    // Checked before appending, so the kept text never passes the cap, however long a single line
    // is.
    if (kept.size() + piece.size() > kMaxAgentFileRead)
      fail_reading(path, fmt::format("the lines asked for hold more than {} MiB, the most one read gives: ask for "
                                     "fewer with limit",
                                     kMaxAgentFileRead >> 20));
    kept += piece;
  };
  uint64_t line = 0, ended = 0;  // the line being read; the lines kept that have ended
  bool keeping = start == 0;
  for (uint64_t offset = 0;;) {
    const std::string block = file.read_at(offset, kBlock);
    // An empty block means the end of the file; if the start line was never reached there is
    // nothing to give.
    if (block.empty()) return keeping ? kept : std::string();
    offset += block.size();
    for (size_t from = 0;;) {
      const size_t feed = block.find('\n', from);
      if (keeping) keep(std::string_view(block).substr(from, feed == std::string::npos ? std::string::npos : feed - from));
      if (feed == std::string::npos) break;
      // Returns before the line feed is added, which is why the last line asked for comes without
      // one.
      if (keeping && limit && ++ended == *limit) return kept;
      if (keeping) keep("\n");
      if (++line == start) keeping = true;
      from = feed + 1;
    }
  }
}

}  // namespace

Json read_text_file_reply(const Json& params, const std::string& path) {
  if (!text_of(params, "path")) fail("no path");
  const RegularFile file = RegularFile::open(path);
  const std::optional<uint64_t> line = count_of(params, "line");
  // Turns the 1-based line into a 0-based start: 5 becomes 4, while 0 or a missing line means the
  // beginning.
  const uint64_t start = line && *line > 0 ? *line - 1 : 0;
  const std::optional<uint64_t> limit = count_of(params, "limit");
  std::string text;
  // Only a request for the whole file takes this way, where the size alone can refuse it early. A
  // limit of 0 goes to lines_of and gives an empty text.
  if (start == 0 && !limit) {
    const auto too_large = [&] {
      fail_reading(path, fmt::format("the file is larger than {} MiB, the most one read gives: read it in parts with "
                                     "line and limit",
                                     kMaxAgentFileRead >> 20));
    };
    if (file.size() > kMaxAgentFileRead) too_large();
    text = file.read_at(0, kMaxAgentFileRead + 1);  // one byte more shows a file that grew since
    if (text.size() > kMaxAgentFileRead) too_large();
  } else {
    text = lines_of(file, path, start, limit);
  }
  // Checks just the text to be returned, so bad bytes in lines that were not asked for do no harm.
  if (!is_utf8(text)) fail_reading(path, "stream did not contain valid UTF-8");
  return {{"content", std::move(text)}};
}

void write_text_file(const Json& params, const std::string& path) {
  if (!text_of(params, "path")) fail("no path");
  const std::optional<std::string> content = text_of(params, "content");
  if (!content) fail("no content");
  const fs::path target(path);
  // A bare file name has no parent, and there is no folder to make.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw os_error(ec.value());
  }
  write_file_atomic(target, *content);
}

}  // namespace qb::session::agents::acp
