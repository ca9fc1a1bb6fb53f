// Records read and written through their one field list: which fields each form may leave out,
// how an empty optional is written, and the reader's messages.
#include "platform/json/record.hpp"

#include <gtest/gtest.h>

#include "testing/errors.hpp"

namespace qb {
namespace {

struct Inner {
  // This name appears in the reader's messages, as in "expected struct Sample".
  static constexpr std::string_view json_name = "struct Inner";
  uint32_t n = 0;
  // Comparing the items of two Samples needs this, as vector equality compares element by element.
  bool operator==(const Inner&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("n", n);
  }
};

// Mixes the kinds of field the list can describe: required, path, defaulted, trailing, and
// optional in two ways.
struct Sample {
  static constexpr std::string_view json_name = "struct Sample";
  std::string name;
  std::string dir;
  bool on = false;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, std::set<std::string>> tags;
  std::optional<std::string> by;
  bool operator==(const Sample&) const = default;
  template <typename V>
  void fields(V&& v) {
    // The order of these calls is the order of the written keys and also the position of each
    // value in the array form, so moving a line changes both.
    v("name", name);
    v("dir", dir, JsonField::path);
    // Defaulted lets an object leave the key out. An array still needs a value in this place,
    // because items comes later and is required.
    v("on", on, JsonField::defaulted);
    v("note", note, JsonField::defaulted);
    v("items", items);
    v("tags", tags, JsonField::trailing);
    // With omit_absent an empty optional leaves no key at all, whereas an empty note is written as
    // null.
    v("by", by, JsonField::trailing | JsonField::omit_absent);
  }
};

Sample read_sample(std::string_view text) {
  JsonCursor c(text);
  Sample s = read_json_fields<Sample>(c);
  c.finish();
  return s;
}

std::string write_sample(const Sample& s) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  write_json_fields(w, s);
  return out;
}

TEST(JsonRecordFields, FieldsAreWrittenInListOrderAndReadBackInEitherForm) {
  // 4294967295 is the largest uint32_t. The set drops the second "y" and sorts, so the tags come
  // out as ["x","y"].
  Sample s{"a", "/d", true, std::nullopt, {{1}, {4294967295u}}, {{"k", {"y", "x", "y"}}}, std::nullopt};
  EXPECT_EQ(write_sample(s),
            R"({"name":"a","dir":"/d","on":true,"note":null,"items":[{"n":1},{"n":4294967295}],"tags":{"k":["x","y"]}})");
  EXPECT_EQ(read_sample(write_sample(s)), s);
  s.by = "b";
  EXPECT_EQ(write_sample(s),
            R"({"name":"a","dir":"/d","on":true,"note":null,"items":[{"n":1},{"n":4294967295}],"tags":{"k":["x","y"]},"by":"b"})");
  EXPECT_EQ(read_sample(write_sample(s)), s);
  // Keys in any order, unknown ones skipped, defaulted ones missing, a later map key winning.
  EXPECT_EQ(read_sample(R"({"items":[[7]],"x":[1,{}],"dir":"/e","name":"n","tags":{"k":["a"],"k":["b"]}})"),
            (Sample{"n", "/e", false, std::nullopt, {{7}}, {{"k", {"b"}}}, std::nullopt}));
  // The array form may end after the last field that is not trailing.
  EXPECT_EQ(read_sample(R"(["n","/e",false,"t",[]])"), (Sample{"n", "/e", false, "t", {}, {}, std::nullopt}));
  // All seven places are filled here; null reads as an empty optional for both note and by.
  EXPECT_EQ(read_sample(R"(["n","/e",false,null,[],{},null])"), (Sample{"n", "/e", false, std::nullopt, {}, {}, std::nullopt}));
}

// A short array is measured against all seven fields, although five would do. A repeated key is
// placed at the colon after it, column 19, and an eighth element at the comma before it, column
// 32.
TEST(JsonRecordFields, BadRecordsFailWithTheReadersMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"dir":"/e","items":[]})", "missing field `name` at line 1 column 23"},
      {R"({"name":"n","dir":"/e"})", "missing field `items` at line 1 column 23"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 19"},
      {R"(["n","/e",false,null])", "invalid length 4, expected struct Sample with 7 elements at line 1 column 21"},
      {R"(["n","/e",false,null,[],{},null,1])", "trailing characters at line 1 column 32"},
      {R"({"name":"n","dir":1})", "invalid type: integer `1`, expected path string at line 1 column 19"},
      {R"(["n","/e",false,null,[{"n":4294967296}]])", "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"(["n","/e",false,null,null])", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(testing::error_of([&] { read_sample(text); }), message) << text;
  // The byte 0xFF never occurs in UTF-8, so the path cannot be written as JSON text.
  EXPECT_EQ(testing::error_of([] { write_sample(Sample{"a", "/d\xff", false, {}, {}, {}, {}}); }),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qb
