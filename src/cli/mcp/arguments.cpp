#include "cli/mcp/arguments.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli::mcp {

namespace {

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string required_text(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* value = find_arg(args, name);
  if (!value) fail("missing required argument {}", name);
  if (!value->is_string()) fail("argument {} must be a string", name);
  const auto& text = value->get_ref<const std::string&>();
  if (trim_white_space(text).empty()) fail("missing required argument {}", name);
  return text;
}

std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* value = find_arg(args, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) fail("argument {} must be a string", name);
  return value->get<std::string>();
}

std::optional<bool> optional_flag(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* value = find_arg(args, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) fail("argument {} must be a boolean", name);
  return value->get<bool>();
}

uint64_t check_positive_integer(const nlohmann::json& value, std::string_view message) {
  // The strict reader keeps "-0" and "1.0" as floats, and non-negative integers as unsigned.
  if (value.is_number_unsigned() && value.get<uint64_t>() >= 1) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 1) return static_cast<uint64_t>(value.get<int64_t>());
  fail("{}", message);
}

uint64_t bounded_count(const nlohmann::json& args, std::string_view name, uint64_t fallback, uint64_t maximum) {
  const nlohmann::json* value = find_arg(args, name);
  if (!value) return fallback;
  return std::min(check_positive_integer(*value, std::string(name) + " must be a positive integer"), maximum);
}

void merge_object(nlohmann::json& into, const nlohmann::json& extra) {
  if (!into.is_object() || !extra.is_object()) return;
  for (const auto& [key, value] : extra.items()) into[key] = value;
}

}  // namespace qb::cli::mcp
