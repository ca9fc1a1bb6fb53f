// How the core command API reads its arguments: one JSON object per call (any other value counts
// as an empty object), with fixed rules for required and optional texts, flags, counts and lists,
// and the quoting of names and keys in its messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/model.hpp"
#include "platform/text/quoted.hpp"

namespace qb::core::api {

// Names and keys in the API's messages are quoted by the shared rule.
using qb::quote_name;

// The member's text, untrimmed, when it is a string that is not blank (Unicode white space);
// else fails with "missing argument {key quoted}".
std::string required_text_arg(const nlohmann::json& args, std::string_view key);
// The member's text exactly as given when it is a string; nothing otherwise. Never fails.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// True only for the JSON value true.
bool flag_arg(const nlohmann::json& args, std::string_view key);
// A non-negative JSON integer n gives min(n, 100); anything else (absent, negative, fractional,
// a string) gives 20.
uint64_t count_arg(const nlohmann::json& args, std::string_view key);
// The string members of a list, trimmed, blank ones and non-strings dropped; [] for a non-list.
std::vector<std::string> text_list_arg(const nlohmann::json& args, std::string_view key);
// The boolean under "up"; else "missing argument \"up\"".
bool required_up(const nlohmann::json& args);
// The pattern statuses under "statuses" (non-strings skipped); pending and approved when the key
// is absent or not an array; "invalid PatternStatus: {}" for an unknown word.
std::vector<store::PatternStatus> read_statuses(const nlohmann::json& args);

}  // namespace qb::core::api
