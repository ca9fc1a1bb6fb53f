#include "session/json_text.hpp"

namespace qb::session {

std::string json_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return json_compact(Json(std::string(text))); }

JsonText& JsonText::raw(std::string_view key, std::string_view json) {
  if (!first_) text_ += ',';
  first_ = false;
  text_ += json_quote(key);
  text_ += ':';
  text_.append(json);
  return *this;
}

JsonText& JsonText::string(std::string_view key, std::string_view value) { return raw(key, json_quote(value)); }

JsonText& JsonText::value(std::string_view key, const Json& value) { return raw(key, json_compact(value)); }

std::string JsonText::done() {
  text_ += '}';
  return std::move(text_);
}

}  // namespace qb::session
