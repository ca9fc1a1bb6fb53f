// One member of a JSON value read loosely: a value that is no object has no members.
#pragma once

#include <string_view>

#include "platform/json/json.hpp"

namespace qb {

// The member `key` of `value`, or nullptr when `value` is no object or has no such member.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace qb
