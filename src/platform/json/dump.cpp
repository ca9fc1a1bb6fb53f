/*
 * Turns either kind of JSON value into text through one shared template.
 */
#include "platform/json/dump.hpp"

namespace qb {

namespace {

template <typename J>
std::string dump_value(const J& value, JsonLayout layout) {
  // An indent of -1 asks the library for one line without added spaces.
  const int indent = layout == JsonLayout::indented ? 2 : -1;
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string dump_json(const Json& value, JsonLayout layout) { return dump_value(value, layout); }

std::string dump_json(const OrderedJson& value, JsonLayout layout) { return dump_value(value, layout); }

}  // namespace qb
