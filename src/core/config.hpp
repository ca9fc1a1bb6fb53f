// The user's settings file, config.toml in the data folder: [llm], [test] and [sync], every
// table and key optional. Loaded anew by each caller; the relay settings writer is the one
// place that writes it. Also the relay token override and the local relay address parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/enum_words.hpp"

namespace qb::core {

// Which LLM backends may be used: `llm.mode` in the file.
enum class LlmMode { hybrid, local, claude };
constexpr auto enum_words(LlmMode) {
  using enum LlmMode;
  return word_table<LlmMode>("LlmMode", {{hybrid, "hybrid"}, {local, "local"}, {claude, "claude"}});
}

struct LlmConfig {
  LlmMode mode = LlmMode::hybrid;
  std::string ollama_host = "http://127.0.0.1:11434";
  std::string local_model = "qwen3:30b-a3b";
  std::string claude_model = "claude-sonnet-5-5";
  std::string claude_fast_model = "claude-haiku-5-5";
};

struct TestConfig {
  std::optional<std::string> webdriver_url;
  std::string browser = "chrome";
  std::optional<nlohmann::json> capabilities;  // any TOML value, held as JSON
  uint64_t timeout_secs = 5;                    // implicit wait
  std::optional<uint64_t> remote_timeout_secs;
};

struct SyncConfig {
  std::optional<std::string> device_name;
  bool relay = true;
  std::vector<std::string> relay_urls;
  std::optional<std::string> relay_token;
  std::optional<std::filesystem::path> relay_ca_file;
};

struct Config {
  LlmConfig llm;
  TestConfig test;
  SyncConfig sync;

  // config.toml of data_dir(), read anew. A missing file gives the defaults and creates nothing.
  // Errors: data_dir's own; "reading {path}" (unreadable, or not UTF-8) with the system's error;
  // "parsing {path}" (bad TOML, wrong value type, negative integer, unknown mode, a top-level
  // llm/test/sync that is no table) with the place and fault. Unknown keys are ignored.
  static Config load();
};

// Points [sync] at the given own relays (or, with no URLs, back at the public ones) and
// returns the path of config.toml. Every other key survives; comments and key order do not.
// The file is replaced atomically; its mode is kept, and a file holding a token is never
// readable by others (0600 when new). Fails without touching the file on "reading {path}",
// "parsing {path}", "[sync] in config.toml is not a table" and "writing {path}" (the new text
// would not read back as written: toml_text).
std::filesystem::path save_relay_settings(const std::vector<std::string>& urls,
                                          const std::optional<std::string>& token,
                                          const std::optional<std::filesystem::path>& ca_file);

// QUILLBARROW_RELAY_TOKEN when set, UTF-8 and not empty (as given); else the configured
// relay_token when not empty; else nothing.
std::optional<std::string> relay_token_override(const SyncConfig& sync);

// A relay token as it may be shown: never the whole token, only its length and last 4
// characters when it is long enough for that to give nothing useful away.
std::string redact_token(std::string_view token);

// The port of the local relay when a text names none.
inline constexpr uint16_t kLocalRelayPort = 3340;

// A socket address on this computer: always 127.0.0.1.
struct LocalAddr {
  std::string ip = "127.0.0.1";
  uint16_t port = kLocalRelayPort;
  std::string to_string() const { return ip + ":" + std::to_string(port); }
  bool operator==(const LocalAddr&) const = default;
};

// Whether the host part of `text` (after a "scheme://", bracketed for IPv6, trailing dots
// dropped) is exactly "localhost", "127.0.0.1" or "::1".
bool is_loopback_host(std::string_view text);

// 127.0.0.1 with the port after the last ":" (3340 when that is no port) when `text` names
// this computer; nothing otherwise.
std::optional<LocalAddr> parse_local_addr(std::string_view text);

}  // namespace qb::core
