// Dispatch tables: an interface's named commands as one constexpr array of {name, handler},
// looked up by exact name (byte for byte, case-sensitive, nothing trimmed). The table is the
// list of what the interface offers, in the order it lists them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qb {

template <typename Handler>
struct NamedEntry {
  std::string_view name;
  Handler handler;
};

// The handler named exactly `name`; nullptr when the table has none.
template <typename Handler, size_t N>
constexpr const Handler* find_named(const NamedEntry<Handler> (&table)[N], std::string_view name) {
  for (const NamedEntry<Handler>& entry : table)
    if (entry.name == name) return &entry.handler;
  return nullptr;
}

// The names in table order.
template <typename Handler, size_t N>
std::vector<std::string_view> names_of(const NamedEntry<Handler> (&table)[N]) {
  std::vector<std::string_view> names;
  names.reserve(N);
  for (const NamedEntry<Handler>& entry : table) names.push_back(entry.name);
  return names;
}

}  // namespace qb
