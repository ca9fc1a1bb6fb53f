// Keeps secrets out of the signatures and reasons that grading shows and stores: a command's
// "TOKEN=value" or a URL's "user:password@" and "?key=value" must not end up in trust.json,
// grades.jsonl or a chat notice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::session::grading {

// The mask written in place of a hidden value.
inline constexpr std::string_view kMasked = "***";

// `text` with the value after each "=" (up to the next white space or quote) replaced by
// kMasked, and in each URL ("scheme://") its user-info and its query replaced by kMasked. A value
// hidden already (hidden_value) is kept as it is.
std::string mask_secrets(std::string_view text);

// What stands for a secret in a signature: kMasked, "#" and 16 hex digits of its HMAC-SHA-256
// under the hiding key. A signature must hold no secret, yet two lines with different secrets
// must not share one (trust in one would cover the other), and a plain digest of a short
// password is undone by trying words.
std::string hidden_value(std::string_view value);
inline constexpr size_t kHiddenSize = kMasked.size() + 1 + 16;
// Whether `text` at `at` starts a hidden_value.
bool hidden_at(std::string_view text, size_t at);
// `text` with each hidden_value shortened to kMasked: what the user reads.
std::string unmarked(std::string_view text);
// The key hidden_value uses from now on, in this process. Until one is set, a random key drawn
// once per process: its signatures match no other process's, so trust in them never carries over.
void set_hiding_key(std::string key);

// Whether the word after `option` given to `command` (a base name) is a credential.
bool takes_credential(std::string_view command, std::string_view option);
// `word` given to `command` with the credentials it holds itself hidden ("--password=x", "-px"
// for the database clients, "Authorization: x", a URL's user-info and query, a secret-shaped
// NAME=value), or nothing when it holds none.
std::optional<std::string> hidden_word(std::string_view command, std::string_view word);

// `text`, a command line or its start as written, with the credentials it gives in the words of
// a plain split (an option's password or user, an "Authorization:" header's value, a URL's
// user-info and query, a secret-shaped NAME=value) hidden: for lines grading can't parse.
std::string hide_credential_text(std::string_view text);

// What stands in a signature for a value that changes what runs ("#" and 16 hex digits of its
// SHA-256): the value itself may be long or hold a secret, and a wildcard would let trust in one
// value cover any other.
std::string value_digest(std::string_view value);

// `text` cut to at most `bytes` bytes: past that, its first part (whole characters) and the
// digest of all of it, so that two long texts with the same start stay apart.
std::string bounded_text(std::string_view text, size_t bytes);

}  // namespace qb::session::grading
