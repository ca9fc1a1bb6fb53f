// A line of /proc/<pid>/stat, split into its fields: the one reader of that format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// "pid (name) state ppid ...": the name may hold blanks and parentheses, so it runs from the first
// "(" to the last ")". `fields` are the blank-separated fields after it, from the 3rd (state) on:
// the Nth field of the format is fields[N - 3]. They are views into the line the caller keeps.
struct ProcStatLine {
  std::string name;
  std::vector<std::string_view> fields;
};

// Nothing when the line has no name in parentheses.
std::optional<ProcStatLine> split_proc_stat(std::string_view line);

}  // namespace qb
