// How many terminal cells a character takes, the rule every grid write follows. Widths come
// from ICU's character data (Unicode 15.0 in Debian 12's ICU 72), so they are the same on every
// machine that builds with it, whatever the locale.
#pragma once

namespace qb::terminal {

// 0 for characters that join the cell before them: nonspacing and enclosing marks, format
// characters except SOFT HYPHEN, ZERO WIDTH SPACE and the Hangul medial and final jamo
// (U+1160..U+11FF); 2 for East Asian Wide and Fullwidth characters (CJK, Hangul syllables,
// most emoji); 1 for everything else. Never called with C0/C1 controls (the parser keeps them).
int char_width(char32_t c);

}  // namespace qb::terminal
