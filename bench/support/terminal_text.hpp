// Agent-like terminal output for the terminal benchmarks: words, paths and wide characters in
// 256-colour and bold SGR runs, lines of 60 to 180 columns ended by "\r\n".
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace qb::bench {

inline std::string coloured_text(size_t total) {
  std::mt19937 rng(7);
  const char* words[] = {"build", "passed",   "src/session/runtime.cpp:42", "warning:", "the", "agent", "is",
                         "thinking", "✓", "résumé", "编译", "error", "=>", "{\"ok\":true}"};
  std::string out;
  out.reserve(total + 256);
  int column = 0;
  while (out.size() < total) {
    if (rng() % 4 == 0) out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m";
    if (rng() % 9 == 0) out += "\x1b[1;32m";
    if (rng() % 7 == 0) out += "\x1b[0m";
    const char* word = words[rng() % std::size(words)];
    out += word;
    out += ' ';
    column += static_cast<int>(std::char_traits<char>::length(word)) + 1;
    if (column > 60 + static_cast<int>(rng() % 120)) {
      out += "\x1b[0m\r\n";
      column = 0;
    }
  }
  out.resize(total);
  return out;
}

}  // namespace qb::bench
