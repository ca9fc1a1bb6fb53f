// Procedures taken from a Claude Code transcript without a model: within each user turn, a shell
// command that failed paired with the command that later passed (and what ran between), or a
// passing check that needs settings in front of it; each stated as one sentence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/procedure.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::transcript {

// The procedures of the transcript part, in the order found. Those with a command or step over
// 300 bytes, or whose sentence holds a secret, are left out. Never fails.
std::vector<Procedure> extract_procedures(std::string_view text);

// "In this project `{failed}` fails ({error}); run `{step}` then ... instead." and the like.
std::string procedure_text(const Procedure& p);

// The build, test and check commands that ran and passed, in the order their results came.
std::vector<std::string> passed_check_commands(std::string_view text);

// The lines from the last real user prompt to the end; the whole text when there is none.
std::string last_turn_text(std::string_view text);

// The trimmed prompt of a line that is a real user prompt (no tool result, not agent markup).
std::optional<std::string> user_prompt_text(const Json& line);

// A message's content as text: a string as is, the "text" strings of an array joined with "\n".
std::string content_text(const Json& content);

// Same program and words close enough (Jaccard of the word sets at least 0.6), but not equal.
bool similar_commands(std::string_view a, std::string_view b);

// The program of the part of the command that runs last, without its folder.
std::string program_name(std::string_view command);

}  // namespace qb::memory::transcript
