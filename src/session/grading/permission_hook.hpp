// The coding agent's permission hook: one short-lived process per tool call decides with the
// grading mode saved in sessions.json and a trust store read from the data folder, and answers
// the agent, or says nothing so that the agent asks the user itself.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "session/types.hpp"

namespace qb::session::grading {

// The grading mode saved in `data_dir`/sessions.json; "shadow" when it cannot be read.
grading::Mode saved_grading_mode(const std::filesystem::path& data_dir);

// The hook's answer for `payload` ({cwd, tool_name, session_id, tool_input}), or nothing when the
// call is put to the user, the payload lacks a text cwd or tool_name, or the cwd is not absolute.
std::optional<nlohmann::ordered_json> permission_request_hook(const std::filesystem::path& data_dir,
                                                              const nlohmann::json& payload);

}  // namespace qb::session::grading
