#include "platform/proc/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace qb {
namespace {

struct ReadLine {
  std::string text;
  bool cut;
  bool operator==(const ReadLine&) const = default;
};

// Everything a reader hands out for `input`, written through a pipe by another thread in
// `chunk`-byte pieces.
std::vector<ReadLine> read_all(const std::string& input, size_t max_line, LineReader::Overlong overlong,
                               size_t chunk = 3) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < input.size(); at += chunk) {
      std::string_view piece = std::string_view(input).substr(at, chunk);
      EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), ssize_t(piece.size()));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], max_line, overlong);
  std::vector<ReadLine> out;
  while (auto line = reader.next()) out.push_back({line->text, line->cut});
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineReader, SplitsAtLineFeedsWithinTheLimit) {
  using O = LineReader::Overlong;
  struct Case {
    const char* name;
    std::string input;
    size_t max_line;
    O overlong;
    std::vector<ReadLine> lines;
  } cases[] = {
      {"empty input", "", 8, O::drop, {}},
      {"crlf and lf, last line unended", "a\r\nb\n\nc", 8, O::drop, {{"a", false}, {"b", false}, {"", false}, {"c", false}}},
      {"only one cr before lf removed, a lone cr kept", "a\r\r\nb\rc\n", 8, O::drop, {{"a\r", false}, {"b\rc", false}}},
      {"unended last line keeps its cr", "a\r", 8, O::drop, {{"a\r", false}}},
      {"a line of exactly the limit", "12345678\nx\n", 8, O::drop, {{"12345678", false}, {"x", false}}},
      {"overlong dropped, the next line read", "123456789\nok\n", 8, O::drop, {{"", true}, {"ok", false}}},
      {"overlong at the end of input", "ok\n1234567890123", 4, O::drop, {{"ok", false}, {"", true}}},
      {"overlong keeps its end", "abcdefghijklmnopqrstuvwxyz\nok\n", 4, O::keep_end, {{"wxyz", true}, {"ok", false}}},
      {"overlong end unended", "abcdefghij", 4, O::keep_end, {{"ghij", true}}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096)}) {
      EXPECT_EQ(read_all(c.input, c.max_line, c.overlong, chunk), c.lines) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(LineReader, AReadErrorEndsTheInput) {
  LineReader reader(-1, 8);
  EXPECT_FALSE(reader.next());
}

}  // namespace
}  // namespace qb
