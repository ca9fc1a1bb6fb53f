// What a sed script does besides printing: the commands it runs ("e", the "e" flag of "s"), the
// files it writes ("w", "W", the "w" flag of "s") and reads ("r", "R"), read off the script's
// own grammar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::session::grading {

struct SedEffects {
  bool understood = true;          // false when the script holds something this reader doesn't know
  bool runs_pattern_space = false;  // "e" alone or the "e" flag: runs text the input decides
  std::vector<std::string> runs;    // command lines given to "e"
  std::vector<std::string> writes;
  std::vector<std::string> reads;
};

SedEffects read_sed_script(std::string_view script);

}  // namespace qb::session::grading
