// Base64: the RFC 4648 vectors both ways, every byte value, and the texts the strict reader refuses.
#include <gtest/gtest.h>

#include "platform/text/base64.hpp"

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
       }) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qb
