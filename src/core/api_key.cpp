#include "core/api_key.hpp"

#include <cstdlib>

#include "platform/error.hpp"
#include "platform/keyring/keyring.hpp"
#include "platform/text/text.hpp"

namespace qb::core {

namespace {

constexpr const char* kService = "quillbarrow";
constexpr const char* kLegacyService = "wendlemoor";
constexpr const char* kUser = "anthropic_api_key";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Opens an entry for saving or removing. With no keyring at all the user is told how to
// give the key without one, since it is never kept in a file instead.
KeyringEntry open_entry(const char* service) {
  try {
    return KeyringEntry::open(service, kUser);
  } catch (const KeyringUnavailable& e) {
    Error wrapped(e.message() + "; set ANTHROPIC_API_KEY in the environment instead");
    wrapped.context("opening the desktop keyring");
    throw wrapped;
  } catch (Error& e) {
    e.context("opening the desktop keyring");
    throw;
  }
}

}  // namespace

std::optional<ApiKey> load_api_key() {
  if (const char* env = std::getenv("ANTHROPIC_API_KEY"); env && is_utf8(env)) {
    std::string_view key = trim(env);
    if (!key.empty()) return ApiKey{std::string(key), KeySource::environment};
  }
  try {
    auto current = KeyringEntry::open(kService, kUser);
    if (auto key = current.read()) return ApiKey{*key, KeySource::keychain};
    auto legacy = KeyringEntry::open(kLegacyService, kUser);
    auto key = legacy.read();
    if (!key) return std::nullopt;
    try {
      current.write(*key);  // the legacy entry stays until the key is removed
    } catch (const std::exception&) {
      // The copy is a convenience: the legacy entry still holds the key for the next load.
    }
    return ApiKey{*key, KeySource::keychain};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_api_key(std::string_view key) {
  auto entry = open_entry(kService);
  with_context("saving key to the desktop keyring", [&] { entry.write(trim(key)); });
}

bool delete_api_key() {
  auto current = open_entry(kService);
  auto legacy = open_entry(kLegacyService);
  bool removed = with_context("removing key from the desktop keyring", [&] { return current.remove(); });
  removed = with_context("removing key from the desktop keyring", [&] { return legacy.remove(); }) || removed;
  return removed;
}

}  // namespace qb::core
