// Reading memory records from JSON: an object by member name or an array of the fields in
// declared order (trailing optional fields may be left off), with the reader's error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace qb::memory {

class FieldsReader {
 public:
  // `record` names the record in errors ("struct Episode"); an array needs at least `min_len`
  // elements and at most as many as there are fields.
  FieldsReader(const JsonDocument& doc, const Json& value, std::string record, std::vector<std::string_view> fields,
               size_t min_len);

  // The member, or nullptr when absent (null counts as present).
  const Json* get(std::string_view field) const;
  // The member; "missing field `{}`" when absent.
  const Json& need(std::string_view field) const;
  std::string str(std::string_view field) const;
  // Absent or null gives nothing.
  std::optional<std::string> opt_str(std::string_view field) const;
  std::vector<std::string> str_list(std::string_view field) const;

  [[noreturn]] void type_error(const Json& value, std::string_view expected) const;
  const JsonDocument& doc() const { return doc_; }

 private:
  const JsonDocument& doc_;
  const Json& value_;
  std::string record_;
  std::vector<std::string_view> fields_;
};

// A string value; "invalid type: ..., expected a string" otherwise.
std::string string_value(const JsonDocument& doc, const Json& value);
// A unit variant given as its name or as {"name": null}; "unknown variant ..." for other names.
size_t variant_value(const JsonDocument& doc, const Json& value, std::string_view enum_name,
                     const std::vector<std::string_view>& names);

}  // namespace qb::memory
