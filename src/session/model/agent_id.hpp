// Ids that coding agents hand us (their session and conversation ids) end up in file and folder
// names when their transcripts are looked up. One check, used by every agent's lookups, keeps
// such an id from naming anything but an entry of the folder it is looked up in.
#pragma once

#include <string_view>

namespace qb::session::model {

// True when `id` may be used inside a file name: not empty, no "/", no "..", no NUL byte.
// Everything else (spaces, any other character) is left to the lookup, which finds nothing.
bool is_safe_agent_id(std::string_view id);

}  // namespace qb::session::model
