#include "memory/json_fields.hpp"

#include <fmt/format.h>

namespace qb::memory {

FieldsReader::FieldsReader(const JsonDocument& doc, const Json& value, std::string record,
                           std::vector<std::string_view> fields, size_t min_len)
    : doc_(doc), value_(value), record_(std::move(record)), fields_(std::move(fields)) {
  if (value_.is_object()) return;
  if (value_.is_array()) {
    if (value_.size() < min_len)
      doc_.fail_after(value_, fmt::format("invalid length {}, expected {} with {} elements", value_.size(), record_,
                                          fields_.size()));
    if (value_.size() > fields_.size())
      doc_.fail_after(value_, fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
    return;
  }
  type_error(value_, record_);
}

const Json* FieldsReader::get(std::string_view field) const {
  if (value_.is_object()) {
    auto it = value_.find(std::string(field));
    return it == value_.end() ? nullptr : &*it;
  }
  for (size_t k = 0; k < fields_.size(); ++k)
    if (fields_[k] == field) return k < value_.size() ? &value_[k] : nullptr;
  return nullptr;
}

const Json& FieldsReader::need(std::string_view field) const {
  if (const Json* v = get(field)) return *v;
  doc_.fail_after(value_, fmt::format("missing field `{}`", field));
}

void FieldsReader::type_error(const Json& value, std::string_view expected) const {
  doc_.fail_at(value, fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected));
}

std::string FieldsReader::str(std::string_view field) const { return string_value(doc_, need(field)); }

std::optional<std::string> FieldsReader::opt_str(std::string_view field) const {
  const Json* v = get(field);
  if (!v || v->is_null()) return std::nullopt;
  return string_value(doc_, *v);
}

std::vector<std::string> FieldsReader::str_list(std::string_view field) const {
  const Json& v = need(field);
  if (!v.is_array()) type_error(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(string_value(doc_, item));
  return out;
}

std::string string_value(const JsonDocument& doc, const Json& value) {
  if (!value.is_string())
    doc.fail_at(value, fmt::format("invalid type: {}, expected a string", json_unexpected(value)));
  return value.get<std::string>();
}

size_t variant_value(const JsonDocument& doc, const Json& value, std::string_view enum_name,
                     const std::vector<std::string_view>& names) {
  const Json* name_value = &value;
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    std::string key = value.begin().key();
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == key) return k;
    doc.fail_at(value, unknown_variant_text(key, names));
  }
  if (!name_value->is_string())
    doc.fail_at(value, fmt::format("invalid type: {}, expected enum {}", json_unexpected(value), enum_name));
  const auto& text = name_value->get_ref<const std::string&>();
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k] == text) return k;
  doc.fail_at(value, unknown_variant_text(text, names));
}

}  // namespace qb::memory
