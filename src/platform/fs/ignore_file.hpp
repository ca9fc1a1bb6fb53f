// Ignore files in git's format (.gitignore, .ignore, a repository's info/exclude, the global
// excludes file): one pattern a line, and the last line that matches a path decides whether it
// is ignored. Which files apply where is the walker's business (walk.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/wildmatch.hpp"

namespace qb {

enum class IgnoreMatch {
  none,     // no line matches
  ignored,  // the deciding line ignores the path
  kept,     // the deciding line is a "!" line: the path is not ignored
};

class IgnoreFile {
 public:
  IgnoreFile() = default;

  // The patterns of an ignore file's text, read as git reads them: a UTF-8 byte-order mark at
  // the start is skipped; lines end at "\n", a "\r" before it dropped; empty lines and lines
  // starting with '#' are skipped; trailing spaces go unless escaped with '\'; a leading '!'
  // negates ("\!" and "\#" start a pattern with those characters); a trailing '/' matches
  // folders only; a pattern with no other '/' matches a name at any depth, one with a '/' at
  // the start or inside matches the path from the file's folder. Never fails: a line git could
  // never match stays and matches nothing.
  static IgnoreFile parse(std::string_view text);

  // The verdict of the last line that matches `path`, which is relative to the file's folder,
  // '/'-separated, with no leading or trailing '/'. `is_folder`: the entry is a folder (a link
  // to a folder is not one).
  IgnoreMatch match(std::string_view path, bool is_folder) const;

  bool empty() const { return lines_.empty(); }

 private:
  struct Line {
    // Git compares the leading wildcard-free part of a path pattern as plain bytes and matches
    // only the rest as a pattern, so a `**` right after that part counts as a whole component
    // ("a**/b" matches "ax/y/b"). Kept the same way here; base-name lines have no prefix.
    std::string prefix;
    WildPattern rest;
    bool negative = false;
    bool folder_only = false;
    bool base_name = false;  // matched against the last component only
  };
  std::vector<Line> lines_;
};

}  // namespace qb
