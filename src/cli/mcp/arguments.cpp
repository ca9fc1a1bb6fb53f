/*
 * Reads single tool arguments out of a call's JSON. The text and flag readers build a reader over
 * the arguments with one shared set of rules, so their error messages agree. Counts take a second
 * step: the value is looked up first, then checked and capped.
 */
#include "cli/mcp/arguments.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/json/arguments.hpp"

namespace qb::cli::mcp {

namespace {

// A blank required text is missing; a value of another kind, null included, is refused.
constexpr ArgumentRules kToolArguments{.missing = "missing required argument {key}",
                                       .wrong_kind = "argument {key} must be {expected}",
                                       .blank = BlankText::missing};

Arguments tool_args(const nlohmann::json& args) { return Arguments(args, kToolArguments); }

}  // namespace

std::string required_text(const nlohmann::json& args, std::string_view name) { return tool_args(args).text(name); }

std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view name) {
  return tool_args(args).optional_text(name);
}

std::optional<bool> optional_flag(const nlohmann::json& args, std::string_view name) {
  return tool_args(args).optional_flag(name);
}

uint64_t check_positive_integer(const nlohmann::json& value, std::string_view message) {
  // The strict reader keeps "-0" and "1.0" as floats, and non-negative integers as unsigned.
  if (value.is_number_unsigned() && value.get<uint64_t>() >= 1) return value.get<uint64_t>();
  // Takes positive values stored as signed, as json built from a C++ int is. An unsigned 0 also
  // lands here and fails, since 0 is below 1.
  if (value.is_number_integer() && value.get<int64_t>() >= 1) return static_cast<uint64_t>(value.get<int64_t>());
  fail("{}", message);
}

uint64_t bounded_count(const nlohmann::json& args, std::string_view name, uint64_t fallback, uint64_t maximum) {
  const nlohmann::json* value = tool_args(args).find(name);
  if (!value) return fallback;
  // The check runs before the cap: with a maximum of 20, 500 becomes 20, but 0 fails and is not
  // raised to 1.
  return std::min(check_positive_integer(*value, std::string(name) + " must be a positive integer"), maximum);
}

void merge_object(nlohmann::json& into, const nlohmann::json& extra) {
  if (!into.is_object() || !extra.is_object()) return;
  // On a shared key the value from `extra` wins, and a nested object is replaced whole, not
  // merged.
  for (const auto& [key, value] : extra.items()) into[key] = value;
}

}  // namespace qb::cli::mcp
