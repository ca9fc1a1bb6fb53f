// The arguments of one session API command: a JSON object read key by key, in the order the
// command needs them. A missing key counts as null, and so does every key when the arguments are
// not an object. A value of the wrong kind fails "bad `{key}`" with the reader's message as cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/model/settings.hpp"
#include "session/types.hpp"

namespace qb::session::api {

class CommandArgs {
 public:
  explicit CommandArgs(const Json& args) : args_(args) {}

  // The value under `key`, or null.
  const Json& value(std::string_view key) const;

  std::string text(std::string_view key) const;                          // a string
  std::optional<std::string> optional_text(std::string_view key) const;  // a string, or null
  std::vector<std::string> text_list(std::string_view key) const;        // an array of strings
  bool flag(std::string_view key) const;                                 // a boolean, null false
  uint16_t small_number(std::string_view key) const;                     // 0 to 65535
  uint64_t count(std::string_view key, uint64_t fallback) const;         // null gives `fallback`
  Decision decision(std::string_view key) const;
  model::Settings settings(std::string_view key) const;

 private:
  const Json& args_;
};

}  // namespace qb::session::api
