// The Anthropic API key: ANTHROPIC_API_KEY overrides the key kept in the OS keyring, and a
// key kept under the product's former name is copied forward on first use. The key is
// never written anywhere but the keyring.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::core {

enum class KeySource { environment, keychain };

struct ApiKey {
  std::string key;
  KeySource source = KeySource::environment;
};

// ANTHROPIC_API_KEY (trimmed) when set and not blank; else the keyring entry; else the legacy
// entry, which is then copied to the current one. Never fails: any keyring trouble means no key.
std::optional<ApiKey> load_api_key();

// Stores `key`, trimmed, in the keyring. Errors: "opening the desktop keyring" (with no keyring, the
// cause names ANTHROPIC_API_KEY as the alternative), "saving key to the desktop keyring".
void save_api_key(std::string_view key);

// Removes the key from the current and the legacy entry: true when either held one.
// Errors: "opening the desktop keyring", "removing key from the desktop keyring".
bool delete_api_key();

}  // namespace qb::core
