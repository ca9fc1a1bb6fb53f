// Keeps secrets out of the signatures and reasons that grading shows and stores: a command's
// "TOKEN=value" or a URL's "user:password@" and "?key=value" must not end up in trust.json,
// grades.jsonl or a chat notice.
#pragma once

#include <string>
#include <string_view>

namespace qb::session::grading {

// The mask written in place of a hidden value.
inline constexpr std::string_view kMasked = "***";

// `text` with the value after each "=" (up to the next white space or quote) replaced by
// kMasked, and in each URL ("scheme://") its user-info and its query replaced by kMasked.
std::string mask_secrets(std::string_view text);

}  // namespace qb::session::grading
