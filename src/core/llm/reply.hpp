// Turning a model's answer into something a caller can use: parse_reply makes one JSON value of
// the answer text (dropping a reasoning block and one code fence), decode_output reads that value
// into the caller's answer record. Both fail with fixed prefixes, so a malformed answer is told
// apart from a transport failure in the call log.
#pragma once

#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::core::llm {

// The answer text as one JSON value of any kind: only what follows the last "</think>", trimmed,
// one ```json or ``` fence pair removed, trimmed again. Fails with
// "model output is not valid JSON: {reader's message}".
nlohmann::json parse_reply(std::string_view text);

// Decodes `value` into T by T's own reading rules. T is read by a static
// T::from_json(const qb::JsonDocument&, const qb::Json&) when it has one, else by nlohmann's
// from_json. Fails with "output did not match schema: {reader's message}", the message without
// a line or column ("missing field `tasks`").
template <typename T>
T decode_output(const nlohmann::json& value);


namespace detail {
[[noreturn]] void schema_mismatch(const std::string& why);
}

template <typename T>
T decode_output(const nlohmann::json& value) {
  try {
    if constexpr (requires(const qb::JsonDocument& d, const qb::Json& j) {
                    { T::from_json(d, j) } -> std::convertible_to<T>;
                  }) {
      // The answer was parsed before it got here; its errors name no position, since any
      // position would be in a text the model never sent.
      const auto doc = qb::JsonDocument::of_value(value);
      return T::from_json(doc, doc.root());
    } else {
      return value.get<T>();
    }
  } catch (const qb::Error& e) {
    detail::schema_mismatch(e.chain_text());
  } catch (const nlohmann::json::exception& e) {
    detail::schema_mismatch(e.what());
  }
}

}  // namespace qb::core::llm
