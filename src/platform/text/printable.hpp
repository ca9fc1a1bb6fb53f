// Text from outside (stored, or received from a model, a paired device, a teammate or a web page)
// made safe to put on a terminal: one form for every command that prints such text.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// `text` for one line of a terminal: every character that would steer the terminal or change
// what it shows becomes U+FFFD, so no escape sequence (colours, clearing, titles, links) and no
// line break gets through. That is every C0 control (tab and line feed too), DEL, every C1
// control, the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), the line and paragraph separators (U+2028, U+2029) and each byte that is not part of
// valid UTF-8. Everything else is kept as it is.
std::string printable(std::string_view text);

// The same for a text of several lines: line feeds and tabs are kept, a carriage return right
// before a line feed is dropped.
std::string printable_lines(std::string_view text);

// JSON text (as a writer made it: control characters inside strings already escaped) with the
// other characters that steer a terminal, which can stand only inside strings, written as \u
// escapes: DEL, the C1 controls, the bidirectional controls and the separators above, and a byte
// that is not UTF-8 as \ufffd. Every reader gets the same value as before.
std::string printable_json(std::string_view json_text);

}  // namespace qb
