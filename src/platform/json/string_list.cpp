#include "platform/json/string_list.hpp"

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb {

void write_string_list(std::string& out, const std::vector<std::string>& items) {
  try {
    out += Json(items).dump();
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace qb
