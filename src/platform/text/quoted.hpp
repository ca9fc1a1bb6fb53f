// A name or value put in double quotes inside a message, so that its ends and any character that
// would not show are plain to see.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// `text` in double quotes: `"` and `\` escaped with a backslash, line feed, carriage return,
// tab and NUL as \n \r \t \0, other control characters as \u{hex}; everything else as it is.
std::string quote_name(std::string_view text);

}  // namespace qb
