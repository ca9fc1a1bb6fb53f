// The question a live session holds open for the user, with its options: one the runtime asks
// before it starts an agent (trust this folder? start in the home folder?) or one read off an
// agent's screen (a permission menu, a choice). Stored as the session's prompt, in its two JSON
// forms: text in field order for events written
// straight to text, and an in-memory value (keys in byte order) for everything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::session {

struct QuestionOption {
  std::string key;    // how an answer names the option
  std::string label;  // the text shown
  bool operator==(const QuestionOption&) const = default;
};

struct ScreenQuestion {
  std::string question;
  std::vector<std::string> detail;      // lines shown with the question
  std::vector<QuestionOption> options;  // in display order
  uint64_t selected = 0;                // index into options; not checked against it
  bool operator==(const ScreenQuestion&) const = default;
};

// {"detail":[...],"options":[{"key":..,"label":..}],"question":..,"selected":n} (byte order).
Json serialize_screen_question(const ScreenQuestion& prompt);
void to_json(Json& out, const ScreenQuestion& prompt);
// Compact text with keys in field order: question, detail, options, selected.
std::string write_screen_question(const ScreenQuestion& prompt);

}  // namespace qb::session
