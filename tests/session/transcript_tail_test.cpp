// The tail of a transcript file within a budget: the cut first line dropped, invalid UTF-8
// replaced, FIFOs never waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "session/transcript_tail.hpp"
#include "testing/testing.hpp"

namespace qb::session {
namespace {

namespace fs = std::filesystem;

// One `user` item per line, holding the line.
std::vector<ChatItem> tail_lines_reader(std::string_view text) {
  std::vector<ChatItem> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    items.push_back(ChatItem{ChatItem::User{std::string(text.substr(start, end - start))}});
    start = end + 1;
  }
  return items;
}

std::vector<std::string> tail_texts(const std::optional<FileTail>& tail) {
  std::vector<std::string> out;
  for (const ChatItem& item : tail->items) out.push_back(std::get<ChatItem::User>(item.kind).text);
  return out;
}

TEST(ReadFileTail, BudgetCutAndDecoding) {
  qb::testing::TempDir temp;
  fs::path file = temp / "t.jsonl";
  qb::testing::write_file(file, "first\nsecond\nthird\xff\n");
  struct Case {
    uint64_t budget;
    std::vector<std::string> lines;
    bool truncated;
  };
  std::vector<Case> cases = {
      {100, {"first", "second", "third\xEF\xBF\xBD"}, false},
      {20, {"first", "second", "third\xEF\xBF\xBD"}, false},  // exactly the file's size
      {19, {"second", "third\xEF\xBF\xBD"}, true},            // cut inside the first line
      {14, {"third\xEF\xBF\xBD"}, true},                      // cut at a line start: that line goes too
      {3, {}, true},                                          // the only line feed is the last byte
  };
  for (const Case& c : cases) {
    std::optional<FileTail> tail = read_file_tail(file, c.budget, tail_lines_reader);
    ASSERT_TRUE(tail) << c.budget;
    EXPECT_EQ(tail_texts(tail), c.lines) << c.budget;
    EXPECT_EQ(tail->truncated, c.truncated) << c.budget;
  }
  qb::testing::write_file(temp / "noline", "abcdef");
  EXPECT_EQ(tail_texts(read_file_tail(temp / "noline", 3, tail_lines_reader)), (std::vector<std::string>{"def"}));

  EXPECT_FALSE(read_file_tail(temp / "missing", 10, tail_lines_reader));
  ::mkfifo((temp / "fifo").c_str(), 0600);
  EXPECT_FALSE(read_file_tail(temp / "fifo", 10, tail_lines_reader));
  EXPECT_FALSE(read_file_tail(temp.path(), 10, tail_lines_reader));
}

}  // namespace
}  // namespace qb::session
