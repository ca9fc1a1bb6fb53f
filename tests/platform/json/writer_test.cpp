// The writer's texts from outside come out byte for byte as dump_json writes them, ill-formed
// UTF-8 included: replies written straight by the writer and replies dumped from a value must
// not differ.
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"

namespace qb {
namespace {

std::string written_text(std::string_view text) {
  std::string out;
  JsonWriter(out, JsonLayout::compact).text(text);
  return out;
}

TEST(JsonWriterText, IllFormedBytesAreReplacedAsDumpJsonReplacesThem) {
  const std::string_view cases[] = {
      "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t\x01\x1f\x7f", "é ü 漢 😀",
      "\xff", "a\xffz", "\xc3", "a\xc3", "\xc3(", "\xe0\x80\x80", "\xe0\xa0", "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 beyond", "\xf0\x9f\x98", "\xf0\x9f\x98z", "\xc0\xaf overlong", "\x80\x80 lone",
      "\xf8\x88\x80\x80\x80", "ok\xe2\x82", "\xe2\x82\xacok\xe2", "\xc2\xa9\xc2",
      // Longer than a word of eight bytes, what needs care past the plain start of a text.
      "a plain text of more than one word", "plain for a while, then \"quoted\"", "plain for a while, then \x01",
      "plain for a while, then caf\xc3\xa9", "plain for a while, then \xc3", "plain for a while\xff, then plain again",
  };
  for (std::string_view text : cases)
    EXPECT_EQ(written_text(text), dump_json(Json(std::string(text)))) << ::testing::PrintToString(std::string(text));
}

TEST(JsonWriterText, RandomBytesComeOutAsDumpJsonWritesThem) {
  // Bytes drawn mostly from the ranges where UTF-8 sequences start, continue and go wrong.
  std::mt19937 random(7);
  const unsigned char pool[] = {'a', '"', '\\', 0x01, 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed,
                                0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x9f, 0xa0, 0x8f, 0x90};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 9, '\0');
    for (char& c : text) c = static_cast<char>(pool[random() % sizeof pool]);
    ASSERT_EQ(written_text(text), dump_json(Json(text))) << ::testing::PrintToString(text);
  }
}

// Keys and strings (which refuse what is not UTF-8) are escaped as texts are.
TEST(JsonWriterText, KeysAndStringsAreEscapedAsTextsAre) {
  const std::string_view cases[] = {"", "id", "a \"key\" with a tab\t", "caf\xc3\xa9 and more than a word",
                                    "plain for a while, then \\"};
  for (std::string_view text : cases) {
    std::string out;
    JsonWriter writer(out, JsonLayout::compact);
    writer.begin_object();
    writer.key(text);
    writer.string(text);
    writer.end_object();
    const std::string quoted = written_text(text);
    EXPECT_EQ(out, "{" + quoted + ":" + quoted + "}");
  }
  for (std::string_view bad : {"\xff", "plain for a while, then \xc3"}) {
    std::string out;
    JsonWriter writer(out, JsonLayout::compact);
    EXPECT_THROW(writer.string(bad), Error) << ::testing::PrintToString(std::string(bad));
    writer.begin_object();
    EXPECT_THROW(writer.key(bad), Error) << ::testing::PrintToString(std::string(bad));
  }
}

TEST(JsonWriterText, SignedNumbersAsTheLibraryWritesThem) {
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{42}, INT64_MIN, INT64_MAX}) {
    std::string out;
    JsonWriter(out, JsonLayout::compact).i64(n);
    EXPECT_EQ(out, dump_json(Json(n)));
  }
}

}  // namespace
}  // namespace qb
