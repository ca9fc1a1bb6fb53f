// Reading members of the loosely typed JSON that agents send: a member that is missing or has
// another type counts as absent, never as an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/member.hpp"

namespace qb::session::agents::acp {

// The member as a text, when it is a string.
inline std::optional<std::string> text_of(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A copy of the member, or null when absent.
inline Json copy_of(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found ? *found : Json(nullptr);
}

// The member as a non-negative whole number, when it is one.
inline std::optional<uint64_t> count_of(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  if (found->is_number_integer() && found->get<int64_t>() >= 0) return static_cast<uint64_t>(found->get<int64_t>());
  return std::nullopt;
}

}  // namespace qb::session::agents::acp
