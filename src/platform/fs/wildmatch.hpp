// Git's wildcard matching, as ignore files and path globs use it: `*`, `?`, bracket sets
// ([abc], [a-z], [!...] and [^...], POSIX classes such as [[:alpha:]]), backslash escapes, and
// in path mode `**` as a whole component matching any number of folders. Bytes are compared as
// they are (no case folding, no Unicode awareness, like git with core.ignoreCase off).
//
// Matching takes time proportional to pattern length times text length at worst, so patterns
// from files in a user's folders cannot make it blow up.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

enum class WildMode {
  name,  // `*`, `?` and sets match any byte, '/' included (git matches base names this way)
  path,  // they never match '/'; `**` between slashes (or at either end) crosses folders
};

// A compiled pattern, to match many texts.
class WildPattern {
 public:
  // Never fails: a pattern that git can never match (an unclosed set, an unknown [:class:], a
  // trailing lone backslash) compiles to one that matches nothing.
  WildPattern(std::string_view pattern, WildMode mode);

  // Whether the whole of `text` matches.
  bool matches(std::string_view text) const;

 private:
  enum class Kind : uint8_t { literal, one, set, star, star_any };
  struct Step {
    Kind kind;
    uint8_t byte = 0;        // literal
    uint32_t set = 0;        // set: index into sets_
    bool skips_next = false; // star_any of a "**/" component: may also skip the '/' after it
  };
  bool step_accepts(const Step& step, unsigned char c) const;

  std::vector<Step> steps_;
  std::vector<std::bitset<256>> sets_;
  WildMode mode_;
  bool never_ = false;
  std::string prefix_;        // the literal bytes every match starts with
  bool is_literal_ = false;   // the pattern is prefix_ alone
  bool is_star_suffix_ = false;  // the pattern is one star and then suffix_
  bool star_crosses_ = false;    // ...a star that may match '/'
  std::string suffix_;
};

// One-off match of `text` against `pattern`.
bool wildmatch(std::string_view pattern, std::string_view text, WildMode mode);

}  // namespace qb
