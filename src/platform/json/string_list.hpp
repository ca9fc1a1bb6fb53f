// A list of texts as a compact JSON array of strings, for the small files that keep one (the
// session-only devices).
#pragma once

#include <string>
#include <vector>

namespace qb {

// Appends "[", the texts as JSON strings separated by ",", and "]" to `out`, escaped as every
// JSON text of the program is (nlohmann's writer). Throws Error with the writer's message for a
// text that is not UTF-8, appending nothing: a list of ids must not come back altered.
void write_string_list(std::string& out, const std::vector<std::string>& items);

}  // namespace qb
