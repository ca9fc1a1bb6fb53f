// The library's named commands: one entry for the command line (`qb lib`, `qb team cloud`), the
// desktop's `team` command and the MCP library tools. Each call opens its own library and runs
// to its end on the calling thread.
#pragma once

#include <string_view>

#include "library/collection_rights.hpp"
#include "platform/json/json.hpp"

namespace qb::library {

// The result as a JSON value (object keys sorted); "unknown team command `{name}`" for a name
// that is not one of the library_* and team_* commands. `library_sync` takes in the worker's
// versions that `rights` lets change what is held here.
Json library_command(std::string_view name, const Json& args, const CollectionRights& rights);

}  // namespace qb::library
