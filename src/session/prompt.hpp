// The question a live session holds open for the user (trust this folder? start in the home
// folder?) with its options, in its two JSON forms: text in field order for events written
// straight to text, and an in-memory value (keys in byte order) for everything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::session {

struct PromptOption {
  std::string key;    // how an answer names the option
  std::string label;  // the text shown
  bool operator==(const PromptOption&) const = default;
};

struct SessionPrompt {
  std::string question;
  std::vector<std::string> detail;     // lines shown under the question
  std::vector<PromptOption> options;   // in display order
  uint64_t selected = 0;               // index into options; not checked against it
  bool operator==(const SessionPrompt&) const = default;
};

// {"detail":[...],"options":[{"key":..,"label":..}],"question":..,"selected":n} (byte order).
Json serialize_session_prompt(const SessionPrompt& prompt);
void to_json(Json& out, const SessionPrompt& prompt);
// Compact text with keys in field order: question, detail, options, selected.
std::string write_session_prompt(const SessionPrompt& prompt);

}  // namespace qb::session
