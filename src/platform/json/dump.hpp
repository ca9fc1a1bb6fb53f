// JSON values as text: the one way the program writes a value of the JSON library (a reply, a
// line of a log, a file, what a command prints for scripts). Texts reach the writer from
// outside (stored by older versions, typed, sent by a peer) and may not be UTF-8: each byte that
// is not is written as U+FFFD, as the desktop bridge always did, rather than failing the whole
// reply over one text.
#pragma once

#include <string>

#include "platform/json/json.hpp"
#include "platform/json/writer.hpp"

namespace qb {

// `value` as JSON text: compact, or indented by two spaces; members in the value's own order
// (sorted by name for Json, as added for OrderedJson), characters other than the escaped ones
// as their UTF-8 bytes. Never fails.
std::string dump_json(const Json& value, JsonLayout layout = JsonLayout::compact);
std::string dump_json(const OrderedJson& value, JsonLayout layout = JsonLayout::compact);

}  // namespace qb
