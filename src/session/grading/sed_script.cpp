/*
 * Walks a sed script once, from left to right, and collects the files it reads and writes and the
 * commands it runs. read loops over the commands: it passes separators and braces, lets address
 * consume an optional address, then hands the command letter to command, which consumes the
 * arguments. All of them move the one cursor i_, so each must stop exactly where the next begins.
 * The first construct they don't recognise ends the walk with understood set to false.
 */
#include "session/grading/sed_script.hpp"

namespace qb::session::grading {

namespace {

class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s) {}

  SedEffects read() {
    while (true) {
      skip_any(" \t\n;");
      if (i_ >= s_.size()) break;
      if (s_[i_] == '}' || s_[i_] == '{') {
        ++i_;
        continue;
      }
      if (s_[i_] == '#') {
        skip_until("\n");
        continue;
      }
      if (!address()) return fail();
      skip_any(" \t");
      while (i_ < s_.size() && s_[i_] == '!') ++i_, skip_any(" \t");
      // An address with no command after it, such as "1,5", is not understood.
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_++];
      if (c == '{') continue;
      if (!command(c)) return fail();
    }
    return out_;
  }

 private:
  // Keeps the effects found so far, so a caller must look at understood before taking the lists as
  // complete.
  SedEffects fail() {
    out_.understood = false;
    return out_;
  }

  bool command(char c) {
    switch (c) {
      case 's': {
        // Two parts, pattern and replacement, share the middle delimiter: after the first ',' of
        // "s,a,b," the parts are "a," and "b,".
        if (!delimited(2)) return false;
        // Flags up to the end of the command; "w" takes the rest of the line as its file.
        while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}') {
          const char f = s_[i_++];
          if (f == 'e') {
            out_.runs_pattern_space = true;
          } else if (f == 'w') {
            out_.writes.push_back(rest_of_line());
            return true;
          } else if (!(f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || f == ' ' ||
                       (f >= '0' && f <= '9'))) {
            return false;
          }
        }
        return true;
      }
      case 'y':
        return delimited(2);
      case 'e': {
        const std::string line = rest_of_line();
        // GNU sed's bare "e" runs the pattern space itself, so the command comes from the input
        // and can't be listed.
        if (line.empty()) out_.runs_pattern_space = true;
        else out_.runs.push_back(line);
        return true;
      }
      case 'w': case 'W':
        // The file name takes the whole line, ";" and "}" included: "w out;p" writes to "out;p".
        out_.writes.push_back(rest_of_line());
        return true;
      case 'r': case 'R':
        out_.reads.push_back(rest_of_line());
        return true;
      case 'a': case 'i': case 'c':
        text_lines();
        return true;
      case ':': case 'b': case 't': case 'T': case 'v':
        skip_until(";\n}");
        return true;
      case 'q': case 'Q': case 'l': case 'L':
        skip_any(" \t0123456789");
        return true;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N': case 'p':
      case 'P': case 'x': case 'z': case 'F': case '}':
        return true;
      default:
        return false;  // including "e"-like GNU extensions this reader doesn't know
    }
  }

  // The rest of the line, leading blanks dropped (a file name or command).
  std::string rest_of_line() {
    skip_any(" \t");
    const size_t from = i_;
    skip_until("\n");
    return std::string(s_.substr(from, i_ - from));
  }
  void text_lines() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      // A backslash takes the next character with it, even a newline, so text continued on further
      // lines is not read as commands.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      ++i_;
    }
  }
  void skip_any(std::string_view chars) {
    while (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) ++i_;
  }
  void skip_until(std::string_view stops) {
    while (i_ < s_.size() && stops.find(s_[i_]) == std::string_view::npos) ++i_;
  }
  // Up to the delimiter (escapes skipped) and past it; false when it never comes.
  bool part(char delim) {
    while (i_ < s_.size() && s_[i_] != delim) {
      // A backslash at the very end moves i_ one past the size; the >= test below then fails the
      // part, and reading stops.
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  bool delimited(int parts) {
    if (i_ >= s_.size()) return false;
    const char delim = s_[i_++];
    if (delim == '\n' || delim == '\\') return false;
    for (int k = 0; k < parts; ++k)
      if (!part(delim)) return false;
    return true;
  }
  bool one_address() {
    if (i_ >= s_.size()) return true;
    const char c = s_[i_];
    if (c >= '0' && c <= '9') {
      skip_any("0123456789~");
    } else if (c == '$') {
      ++i_;
    } else if (c == '/') {
      ++i_;
      if (!part('/')) return false;
      skip_any("IM");
    } else if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return false;
      const char delim = s_[i_++];
      if (!part(delim)) return false;
      skip_any("IM");
    }
    return true;
  }
  bool address() {
    if (!one_address()) return false;
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      // Takes "+3", "~4" or a line number after the comma; one_address then reads a "$" or a
      // pattern, or consumes nothing.
      skip_any("+~0123456789");
      return one_address();
    }
    return true;
  }

  // A view, not a copy: the script must outlive the reader.
  std::string_view s_;
  size_t i_ = 0;
  SedEffects out_;
};

}  // namespace

SedEffects read_sed_script(std::string_view script) { return SedReader(script).read(); }

}  // namespace qb::session::grading
