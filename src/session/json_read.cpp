#include "session/json_read.hpp"

#include <fmt/format.h>

namespace qb::session {

Record::Record(const JsonDocument& doc, const Json& value, std::string name, std::vector<std::string_view> fields)
    : doc_(doc), value_(value), name_(std::move(name)), fields_(std::move(fields)) {
  if (value_.is_object()) return;
  if (value_.is_array()) {
    if (value_.size() > fields_.size()) {
      doc_.fail_after(value_, fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
    }
    return;
  }
  fail_invalid_type(doc_, value_, name_);
}

const Json* Record::find(std::string_view field) const {
  if (value_.is_object()) {
    auto it = value_.find(std::string(field));
    return it == value_.end() ? nullptr : &*it;
  }
  for (size_t k = 0; k < fields_.size() && k < value_.size(); ++k) {
    if (fields_[k] == field) return &value_[k];
  }
  return nullptr;
}

const Json& Record::require(std::string_view field) const {
  if (const Json* v = find(field)) return *v;
  if (value_.is_array()) {
    doc_.fail_after(value_, fmt::format("invalid length {}, expected {} with {} element{}", value_.size(), name_,
                                        fields_.size(), fields_.size() == 1 ? "" : "s"));
  }
  doc_.fail_after(value_, fmt::format("missing field `{}`", field));
}

bool Record::boolean_or(std::string_view field, bool fallback) const {
  const Json* v = find(field);
  return v ? json_bool(doc_, *v) : fallback;
}

std::optional<std::string> Record::opt_string(std::string_view field) const {
  const Json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  return json_string(doc_, *v);
}

void fail_invalid_type(const JsonDocument& doc, const Json& value, std::string_view what) {
  doc.fail_at(value, fmt::format("invalid type: {}, expected {}", json_unexpected(value), what));
}

size_t read_unit_variant(const JsonDocument& doc, const Json& value, const std::vector<std::string_view>& names,
                         std::string_view what) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    fail_invalid_type(doc, value, what);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  doc.fail_at(value, unknown_variant_text(*name, names));
}

std::vector<std::string> read_string_list(const JsonDocument& doc, const Json& value) {
  return read_list(doc, value, [](const JsonDocument& d, const Json& element) { return json_string(d, element); });
}

}  // namespace qb::session
