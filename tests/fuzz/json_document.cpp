// The strict JSON reader, and record reads on what it accepts. An accepted text must mean what
// nlohmann's parser makes of it, and every error a record reader raises must point at the value:
// at its first byte for an object or array, just after its last byte for anything else, and
// just after the closing bracket for errors placed after a whole record.
#include <cstdio>
#include <optional>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace {

using qb::Json;
using qb::JsonDocument;

struct Text {
  std::string_view bytes;
  std::vector<size_t> line_starts;

  explicit Text(std::string_view text) : bytes(text), line_starts{0} {
    for (size_t k = 0; k < text.size(); ++k)
      if (text[k] == '\n') line_starts.push_back(k + 1);
  }

  // The byte offset named by the "at line L column C" that ends `message`.
  size_t offset_named(const std::string& message) const {
    size_t at = message.rfind(" at line ");
    size_t line = 0, column = 0;
    qb::fuzz::expect(at != std::string::npos &&
                         std::sscanf(message.c_str() + at, " at line %zu column %zu", &line, &column) == 2,
                     "no position in: " + message);
    qb::fuzz::expect(line >= 1 && line <= line_starts.size(), "line past the end in: " + message);
    size_t offset = line_starts[line - 1] + column;
    qb::fuzz::expect(offset <= bytes.size(), "column past the end in: " + message);
    return offset;
  }
};

// Runs `read`, which must fail, and checks the byte at the place its error names (`at_start`)
// or the one just before it against `expected`.
template <typename Read>
void expect_place(const Text& text, Read read, bool at_start, std::string_view expected) {
  try {
    read();
  } catch (const qb::Error& e) {
    size_t offset = text.offset_named(e.message());
    bool placed = at_start ? offset < text.bytes.size() && expected.find(text.bytes[offset]) != std::string_view::npos
                           : offset > 0 && expected.find(text.bytes[offset - 1]) != std::string_view::npos;
    qb::fuzz::expect(placed, "misplaced: " + e.message());
    return;
  }
  qb::fuzz::expect(false, "a read that must fail did not");
}

// Checks the places of up to 64 values spread over the document (each error reads the text
// again, so checking every value of a large document would cost the square of its size).
void check_places(const Text& text, const JsonDocument& doc) {
  std::vector<const Json*> values;
  std::vector<const Json*> pending{&doc.root()};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    values.push_back(value);
    if (value->is_structured())
      for (const Json& child : *value) pending.push_back(&child);
  }
  const size_t stride = values.size() / 64 + 1;
  for (size_t k = 0; k < values.size(); k += stride) {
    const Json& value = *values[k];
    switch (value.type()) {
      case Json::value_t::object:
        expect_place(text, [&] { qb::json_invalid_type(doc, value, "x"); }, true, "{");
        expect_place(text, [&] { doc.fail_after(value, "x"); }, false, "}");
        break;
      case Json::value_t::array:
        expect_place(text, [&] { qb::json_invalid_type(doc, value, "x"); }, true, "[");
        expect_place(text, [&] { qb::JsonRecord(doc, value, "struct R", {}).require("f"); }, false, "]");
        break;
      case Json::value_t::string:
        expect_place(text, [&] { qb::json_u64(doc, value); }, false, "\"");
        break;
      default:  // numbers, true, false, null
        expect_place(text, [&] { qb::json_invalid_type(doc, value, "x"); }, false, "0123456789el");
    }
  }
}

}  // namespace

QB_FUZZ_TARGET(json_document) {
  std::optional<JsonDocument> doc;
  try {
    doc.emplace(JsonDocument::parse(input));
  } catch (const qb::Error&) {
    return;
  }
  Json theirs;
  try {
    theirs = Json::parse(input.begin(), input.end());
  } catch (const Json::exception& e) {
    qb::fuzz::expect(false, std::string("accepted, but nlohmann refuses it: ") + e.what());
  }
  qb::fuzz::expect(doc->root() == theirs, "read differently from nlohmann: " + doc->root().dump());
  check_places(Text(input), *doc);
}
