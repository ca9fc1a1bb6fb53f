// The secret scanner: looks through a text that is about to leave the private memory for anything
// that looks like a credential and names the first kind it finds. Pure: no state, no files, no
// failure. Hand-written scanning (no regular expressions), linear in the text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qb::memory::share {

// The label of the first secret found ("GitHub token", "private key", "credential", ...), or
// nothing. Passes in order: vendor tokens, PEM private-key blocks, authorization headers,
// key = value assignments.
std::optional<std::string_view> scan_secrets(std::string_view text);

// The pieces of the text between white space and the separators "'`,;()<>[]{}=, in order.
std::vector<std::string_view> scan_tokens(std::string_view text);
// The token without the characters other than ASCII letters, digits, "-" and "_" at either end.
std::string_view trim_token(std::string_view token);
// An environment reference, a slot, a template field, a masked value or a sample value.
bool is_placeholder(std::string_view value);

}  // namespace qb::memory::share
