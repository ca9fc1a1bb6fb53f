// How the MCP tools read their arguments, one at a time in each tool's reading order, with the
// messages agents see. Names are quoted exactly as the tool asked for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qb::cli::mcp {

// The text as given; "missing required argument {}" when absent or blank, "argument {} must be a
// string" for another type (null included).
std::string required_text(const nlohmann::json& args, std::string_view name);
// Absent or null: nothing; a text (the empty one included); else "argument {} must be a string".
std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view name);
// Absent or null: nothing; true or false; else "argument {} must be a boolean".
std::optional<bool> optional_flag(const nlohmann::json& args, std::string_view name);
// A JSON integer of at least 1 written without sign or fraction; else fails with `message`.
uint64_t check_positive_integer(const nlohmann::json& value, std::string_view message);
// The argument `name` as a positive integer: `fallback` when absent, lowered to `maximum`.
uint64_t bounded_count(const nlohmann::json& args, std::string_view name, uint64_t fallback, uint64_t maximum);
// Copies every member of `extra` into `into` when both are objects.
void merge_object(nlohmann::json& into, const nlohmann::json& extra);

}  // namespace qb::cli::mcp
