/*
 * Cuts a stat line at its outermost parentheses, then splits the rest at blanks.
 */
#include "platform/proc/proc_stat.hpp"

#include <algorithm>

namespace qb {

std::optional<ProcStatLine> split_proc_stat(std::string_view line) {
  const size_t open = line.find('(');
  // The last ")" ends the name: "7 (a) b) S 1" gives the name "a) b" and the fields "S" and "1".
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStatLine out;
  out.name = std::string(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  rest = rest.substr(0, rest.find('\n'));
  for (size_t start = rest.find_first_not_of(' '); start != std::string_view::npos;
       start = rest.find_first_not_of(' ', start)) {
    // The last field has no blank after it, so npos is clamped to the end.
    const size_t end = std::min(rest.find(' ', start), rest.size());
    out.fields.push_back(rest.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace qb
