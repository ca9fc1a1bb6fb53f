// Base64: the RFC 4648 vectors both ways, every byte value, and the texts the strict reader refuses.
#include <gtest/gtest.h>

#include "platform/text/base64.hpp"
#include "testing/errors.hpp"

namespace qb {
namespace {

TEST(Base64, EncodesAndReadsBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
      {"subjects?>", "c3ViamVjdHM/Pg=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesAnythingButTheCanonicalPaddedForm) {
  for (const char* text : {
           "Zg",         // padding missing
           "Zg=",        // padding short
           "Zg===",      // padding long
           "Zh==",       // unused bits set
           "Zm9=",       // unused bits set
           "Zg==Zg==",   // padding inside
           "Zm9v\n",     // white space
           " Zm9v",      // white space
           "Zm-_",       // the URL-safe alphabet
           "Zm9",        // cut short
           "=",          // padding alone
           "Zm9v!",      // outside every alphabet
           "QU\xc3\xa9RA==",  // bytes above 0x7f that libsodium's decoder reads as letters
       }) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

TEST(Base64Url, RefusesBytesAboveAscii) {
  EXPECT_EQ(base64url_decode("QUJDRA"), "ABCD");
  EXPECT_EQ(testing::error_of([] { base64url_decode("QU\xc3\xa9RA"); }), "invalid base64url at byte 2");
}

// Large texts go through another coder: the same texts as small ones, piece by piece, and the
// same refusals.
std::string large_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

TEST(Base64, LargeTextsAreTheSameForm) {
  // From just under the size where the coders change to beyond OpenSSL's pieces.
  for (size_t size : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{4096}, size_t{65536}, size_t{200001},
                      size_t{200002}, size_t{300000}, (size_t{3} << 24) + 5}) {
    const std::string bytes = large_bytes(size);
    std::string pieces;  // whole groups of 3 bytes encode on their own, these by the small coder
    for (size_t at = 0; at < size; at += 3 * 100) pieces += base64_encode(bytes.substr(at, 3 * 100));
    EXPECT_EQ(base64_encode(bytes), pieces) << size;
    EXPECT_EQ(base64_decode(pieces), bytes) << size;
    // Into buffers that held something else before.
    std::string into = "an earlier text";
    ASSERT_TRUE(base64_decode_into(into, pieces));
    EXPECT_EQ(into, bytes);
    std::string appended = "prefix:";
    base64_encode_append(appended, bytes);
    EXPECT_EQ(appended, "prefix:" + pieces);
  }
}

void refuses_texts_not_in_the_canonical_form(size_t size) {
  const std::string one_pad = base64_encode(large_bytes(size));      // ends "x="
  const std::string two_pad = base64_encode(large_bytes(size + 2));  // ends "x=="
  const size_t inside = one_pad.size() / 2;
  ASSERT_EQ(one_pad.back(), '=');
  ASSERT_NE(one_pad[one_pad.size() - 2], '=');
  ASSERT_EQ(two_pad.substr(two_pad.size() - 2), "==");
  auto with = [](std::string text, size_t at, std::string_view put) { return text.replace(at, put.size(), put); };
  const std::string middle = "    ";
  const struct {
    std::string text;
    const char* what;
  } cases[] = {
      {"    " + one_pad.substr(4), "white space first"},
      {one_pad.substr(0, one_pad.size() - 4) + "\n\n\n\n", "white space last"},
      {with(one_pad, inside, middle), "white space inside"},
      {with(one_pad, inside, "===="), "padding inside"},
      {one_pad + "====", "padding long"},
      {one_pad.substr(0, one_pad.size() - 1), "cut short"},
      {with(one_pad, one_pad.size() - 2, "B"), "unused bits set under one pad"},   // "B" = 000001
      {with(two_pad, two_pad.size() - 3, "B"), "unused bits set under two pads"},
      {with(one_pad, inside, "-_"), "the URL-safe alphabet"},
      {with(one_pad, inside, "\xc3\xa9"), "not ASCII"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), std::nullopt) << c.what << " in " << size << " bytes";
}

TEST(Base64, RefusesLargeTextsNotInTheCanonicalForm) {
  for (size_t size : {size_t{1025}, size_t{200000}}) refuses_texts_not_in_the_canonical_form(size);
}

}  // namespace
}  // namespace qb
