// The agent's own requests turned into what the user sees and back: a "session/request_permission"
// becomes a permission item (with the tool input Kiro gives only in its "_meta"), a decision
// becomes the request's outcome, and the file requests are served on a path the grading already
// resolved and allowed. No locks are taken here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::session::agents::acp {

// A permission item (undecided) from a request's id and params; `known` is the input of the
// tool_use item the chat log already holds for the call, when there is one. Never fails.
ChatItem::Permission permission_item_from_request(const Json& id, const Json& params, const Json* known);

// The tool kind of a Kiro tool name ("fs_read" → "read", "execute_bash" → "execute"); nothing
// for a name not in the table.
std::optional<std::string> kiro_tool_kind(std::string_view name);

// The result answering a permission request: the option of the wanted kind (allow: allow_once
// then allow_always; allow_session: the reverse; deny: reject_once then reject_always) as
// {"outcome":{"optionId":..,"outcome":"selected"}}; {"outcome":{"outcome":"cancelled"}} without
// a decision or a matching option.
Json acp_permission_reply(std::optional<Decision> decision, const std::vector<Json>& options);

// The most text one fs/read_text_file gives an agent.
inline constexpr uint64_t kMaxAgentFileRead = uint64_t{16} << 20;

// {"content": text} of the file at `path` (as the grading resolved params.path), cut to the
// lines params.line (1-based) and params.limit ask for; only as much of the file is read as those
// lines need. Throws "no path" when params.path is not a string; "reading {path}" over the
// system error, over "not a regular file" (a FIFO, device, socket or folder is never read), over
// the file or the lines asked for being larger than kMaxAgentFileRead, or over "stream did not
// contain valid UTF-8" for the text given.
Json read_text_file_reply(const Json& params, const std::string& path);

// Writes params.content to `path` (as the grading resolved params.path), making its folders.
// Throws "no path", "no content", the system error for the folders, "writing {path}" over the
// system error.
void write_text_file(const Json& params, const std::string& path);

}  // namespace qb::session::agents::acp
