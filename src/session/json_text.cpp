/*
 * Builds an object's text member by member: string and value turn their argument into JSON and go
 * through raw, which places the commas and quotes the keys.
 */
#include "session/json_text.hpp"

#include "platform/json/dump.hpp"

namespace qb::session {

std::string json_quote(std::string_view text) { return dump_json(Json(std::string(text))); }

JsonText& JsonText::raw(std::string_view key, std::string_view json) {
  if (!first_) text_ += ',';
  first_ = false;
  text_ += json_quote(key);
  text_ += ':';
  text_.append(json);
  return *this;
}

JsonText& JsonText::string(std::string_view key, std::string_view value) { return raw(key, json_quote(value)); }

JsonText& JsonText::value(std::string_view key, const Json& value) { return raw(key, dump_json(value)); }

// Moves the text out, so the writer is spent afterwards.
std::string JsonText::done() {
  text_ += '}';
  return std::move(text_);
}

}  // namespace qb::session
