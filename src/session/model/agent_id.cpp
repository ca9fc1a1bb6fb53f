/*
 * Vets an id by plain substring search, so even "a..b" is refused, not just "..".
 */
#include "session/model/agent_id.hpp"

namespace qb::session::model {

bool is_safe_agent_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace qb::session::model
