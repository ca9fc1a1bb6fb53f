// The JSON form of the command value: {"<subcommand>": {<field id>: value, ...}}, nested groups
// as objects of their own, absent options as null, value words as their word. Used to show
// a parsed command line whole (tests and diagnostics).
#pragma once

#include <nlohmann/json.hpp>

#include "cli/command.hpp"

namespace qb::cli {

nlohmann::ordered_json to_json(const Cli& cli);

}  // namespace qb::cli
