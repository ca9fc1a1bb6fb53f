#include "cli/commands/auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <variant>

#include "cli/commands/output.hpp"
#include "cli/commands/secret_input.hpp"
#include "core/api_key.hpp"
#include "core/store/store.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

namespace {

constexpr std::string_view kKeyPrefix = "sk-ant-";

std::string read_key() {
  if (::isatty(STDIN_FILENO)) return read_secret_from_terminal("Anthropic API key: ");
  return read_stdin_line("the key");
}

}  // namespace

std::string checked_api_key(std::string_view text) {
  std::string key = core::store::trim_white(text);
  if (key.size() < kKeyPrefix.size() || key.compare(0, kKeyPrefix.size(), kKeyPrefix) != 0)
    fail("that doesn't look like an Anthropic API key (expected {}…)", kKeyPrefix);
  return key;
}

void auth_command(const AuthCommand& action) {
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AuthCommand::SetKey>) {
          std::string key = checked_api_key(read_key());
          core::save_api_key(key);
          out("Saved to the desktop keyring.\n");
        } else if constexpr (std::is_same_v<T, AuthCommand::ClearKey>) {
          out(core::delete_api_key() ? "Removed key from the desktop keyring.\n"
                                     : "No key stored in the desktop keyring.\n");
        } else {
          auto key = core::load_api_key();
          if (!key) out("No key. Claude is unavailable; set one with `qb auth set-key`.\n");
          else if (key->source == core::KeySource::environment) out("Using ANTHROPIC_API_KEY from the environment.\n");
          else out("Using key from the desktop keyring.\n");
        }
      },
      action.value);
}

}  // namespace qb::cli::commands
