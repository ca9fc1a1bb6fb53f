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

// What stands in a signature for a value that changes what runs ("#" and 16 hex digits of its
// SHA-256): the value itself may be long or hold a secret, and a wildcard would let trust in one
// value cover any other.
std::string value_digest(std::string_view value);

// `text` cut to at most `bytes` bytes: past that, its first part (whole characters) and the
// digest of all of it, so that two long texts with the same start stay apart.
std::string bounded_text(std::string_view text, size_t bytes);

}  // namespace qb::session::grading
