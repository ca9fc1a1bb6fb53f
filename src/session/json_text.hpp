// A small writer of compact JSON text whose members keep the order they are added in, for the
// records that travel as text in their field order (session events, chat items, prompts).
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace qb::session {

class JsonText {
 public:
  JsonText() : text_("{") {}
  // Adds a member whose value is already JSON text.
  JsonText& raw(std::string_view key, std::string_view json);
  JsonText& string(std::string_view key, std::string_view value);
  JsonText& value(std::string_view key, const Json& value);
  // The finished object.
  std::string done();

 private:
  std::string text_;
  bool first_ = true;
};

// A JSON string literal for `text` (texts that are not UTF-8 get U+FFFD in place of bad bytes).
std::string json_quote(std::string_view text);

}  // namespace qb::session
