// What a user's words signal, by rule and without a model: a correction or a request for a fresh
// look-up, standing instructions worth keeping as guidance, and whether a transcript part holds
// anything a turn summary could learn from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::memory::transcript {

// Whether the user asks for a fresh look-up instead of saved notes ("check again", "live data").
bool wants_fresh(std::string_view text);

// "the user asked for a fresh check", or "the user said: \"{first 80 characters}\"" when the
// prompt corrects the agent; nothing otherwise.
std::optional<std::string> redirect_signal(std::string_view prompt);

// The sentences of the prompt that read as standing instructions ("always ...", "never ...",
// "from now on ..."), trimmed and without bullets, once each in order. One-off requests,
// questions, code blocks and grants of permission for destructive actions are left out.
std::vector<std::string> guidance_sentences(std::string_view prompt);

// Whether the transcript part holds a correction, a standing instruction or a web look-up.
bool worth_summarising(std::string_view transcript);

}  // namespace qb::memory::transcript
