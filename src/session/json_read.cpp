/*
 * Reads a list of texts by handing the list reader json_string for each element.
 */
#include "session/json_read.hpp"

namespace qb::session {

std::vector<std::string> read_string_list(const JsonDocument& doc, const Json& value) {
  return read_list(doc, value, [](const JsonDocument& d, const Json& element) { return json_string(d, element); });
}

}  // namespace qb::session
