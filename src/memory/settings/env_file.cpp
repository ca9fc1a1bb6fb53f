/*
 * Rewrites the memory's .env file in place, changing only the lines a write concerns and keeping
 * comments and unrelated settings. The two setters check names or values against fixed lists and
 * then pass through write_env_settings, which does the locking, merging and saving. The line rules
 * here must stay in step with parse_env_file: env_line_key has to find the same names, and
 * quote_env_value has to produce text that reader turns back into the same value. team_settings is
 * the reading side, and it reports secrets only as set or not set.
 */
#include "memory/settings/env_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "memory/home_files.hpp"
#include "memory/letters.hpp"
#include "memory/settings/config.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::settings {

namespace {

// A file made from this text states its values outright, so they win over the defaults in
// config_from_env. The port, stack name, provider, model, timeouts and snapshot days are the same
// in both places; a default changed only there would not reach users who have this file. Keys left
// empty, such as QB_MEMORY_TOKEN, read as unset, but QB_USER_ID=your-name counts as a real value
// and keeps USER from being consulted.
constexpr std::string_view kTemplate =
    "# Quillbarrow learning memory settings. Copied to ~/.quillbarrow/memory/.env by\n"
    "# `qb memory up` (or the \xE2\x96\xB6 button); edit that copy. No real secrets here.\n"
    "# The same file is the Docker Compose env file, so it configures the stack too.\n"
    "\n"
    "# --- Who you are -------------------------------------------------------------\n"
    "# Team and user IDs: lowercase letters, digits, - and _ (others become -).\n"
    "QB_TEAM_ID=your-team\n"
    "QB_USER_ID=your-name\n"
    "\n"
    "# --- Team sync (Cloudflare Worker + R2) --------------------------------------\n"
    "# Leave QB_MEMORY_WORKER_URL empty to stay fully local (team episodes queue up\n"
    "# and are pushed once it is set). The token comes from your team admin\n"
    "# (memory/worker/README.md); it only works with the Worker, never with R2.\n"
    "QB_MEMORY_WORKER_URL=\n"
    "QB_MEMORY_TOKEN=\n"
    "\n"
    "# --- LLM for Graphiti extraction and session summaries (bring your own key) --\n"
    "# provider: anthropic | openai | groq | gemini | azure_openai\n"
    "# Default: a cheap Haiku-class model.\n"
    "LLM_PROVIDER=anthropic\n"
    "LLM_MODEL=claude-haiku-5-5\n"
    "LLM_API_KEY=\n"
    "# Only for non-default endpoints (Azure, proxies, local servers).\n"
    "LLM_BASE_URL=\n"
    "# json_schema (default) or json_object for endpoints that ignore schemas (e.g. Ollama).\n"
    "LLM_STRUCTURED_OUTPUT_MODE=json_schema\n"
    "\n"
    "# --- Embeddings (Graphiti search) --------------------------------------------\n"
    "# provider: openai (or any OpenAI-compatible endpoint) | gemini | voyage | azure_openai\n"
    "EMBEDDER_PROVIDER=openai\n"
    "EMBEDDER_MODEL=text-embedding-3-small\n"
    "EMBEDDER_DIMENSIONS=1536\n"
    "EMBEDDER_API_KEY=\n"
    "EMBEDDER_BASE_URL=https://api.openai.com/v1\n"
    "\n"
    "# --- Fully local, no keys: Ollama on this machine -----------------------------\n"
    "# ollama pull qwen3:30b-a3b && ollama pull nomic-embed-text\n"
    "# LLM_PROVIDER=openai\n"
    "# LLM_MODEL=qwen3:30b-a3b\n"
    "# LLM_API_KEY=ollama\n"
    "# LLM_BASE_URL=http://host.docker.internal:11434/v1\n"
    "# LLM_STRUCTURED_OUTPUT_MODE=json_object\n"
    "# EMBEDDER_MODEL=nomic-embed-text\n"
    "# EMBEDDER_DIMENSIONS=768\n"
    "# EMBEDDER_API_KEY=ollama\n"
    "# EMBEDDER_BASE_URL=http://host.docker.internal:11434/v1\n"
    "# SEMAPHORE_LIMIT=1\n"
    "\n"
    "# --- Stack -------------------------------------------------------------------\n"
    "# Graphiti MCP port on 127.0.0.1 (never exposed beyond this machine).\n"
    "GRAPHITI_MCP_PORT=8000\n"
    "# Docker Compose project name; the graph lives in the volume <name>_falkordb_data.\n"
    "QB_MEMORY_STACK=wendlemoor-memory\n"
    "FALKORDB_PASSWORD=\n"
    "# Concurrent extractions; lower it if your provider rate-limits.\n"
    "SEMAPHORE_LIMIT=4\n"
    "\n"
    "# --- Timeouts (every network call also gets one retry) ------------------------\n"
    "QB_MEMORY_NET_TIMEOUT_SECS=8\n"
    "QB_MEMORY_LLM_TIMEOUT_SECS=90\n"
    "# Recall waits this long for the graph, then shows the cached digest.\n"
    "QB_MEMORY_RECALL_BUDGET_MS=3500\n"
    "# Re-send an episode the graph accepted but never stored (extraction failed) after this long.\n"
    "QB_MEMORY_RESEND_MINUTES=30\n"
    "# Write a full team snapshot when the newest one is older than this.\n"
    "QB_MEMORY_SNAPSHOT_DAYS=7\n";


// Both the names set_team_setting accepts and the members team_settings returns. A new key that
// holds a secret must also go into kSecretKeys, or team_settings returns its value in full.
constexpr std::array<std::string_view, 12> kTeamKeys = {
    "QB_TEAM_ID", "QB_USER_ID", "QB_MEMORY_WORKER_URL", "QB_MEMORY_TOKEN", "LLM_PROVIDER", "LLM_MODEL",
    "LLM_API_KEY", "LLM_BASE_URL", "EMBEDDER_PROVIDER", "EMBEDDER_MODEL", "EMBEDDER_API_KEY", "EMBEDDER_BASE_URL"};
constexpr std::array<std::string_view, 3> kSecretKeys = {"QB_MEMORY_TOKEN", "LLM_API_KEY", "EMBEDDER_API_KEY"};

// Characters that may stand unquoted. Blanks, "#" and quote marks are left out because the reader
// gives them a meaning; bytes outside ASCII are left out too and so lead to quoting.
bool safe_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@+,=").find(c) != std::string_view::npos;
}

// The file's text: nothing when missing; an error when it exists but cannot be read as UTF-8.
std::string read_env_text(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return {};
  // Throwing here stops write_env_settings before it replaces a file whose content it could not
  // take over.
  if (!is_utf8(*text)) {
    Error e("stream did not contain valid UTF-8");
    e.context(fmt::format("reading {}", path.string()));
    throw e;
  }
  // The explicit move is needed: `*text` is the content of a local optional, not a local itself,
  // so a plain return would copy the string.
  return std::move(*text);
}

}  // namespace

std::string_view env_file_text() { return kTemplate; }

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// values for research_reuse are words of ResearchReuse; research_reuse_mode would read any other
// word as auto.
const std::array<MemorySettingChoice, 2>& memory_setting_choices() {
  static const std::array<MemorySettingChoice, 2> choices = {
      MemorySettingChoice{"research_reuse", "QB_RESEARCH_REUSE", {"auto", "skip", "offer", "off"}},
      MemorySettingChoice{"summary_model", "QB_SUMMARY_MODEL", {"haiku", "sonnet", "opus"}}};
  return choices;
}

// Commented-out settings and lines without "=" have no key, so write_env_settings copies them
// unchanged.
std::optional<std::string> env_line_key(std::string_view line) {
  size_t b = 0;
  // `b` moves up only after a white space character has been read, so it stops at the start of the
  // first other one. For "  A=1" it goes 0, 1, 2 and stays at 2 although `i` has passed the "A". A
  // blank line leaves `rest` empty.
  for (size_t i = 0; i < line.size() && is_white_space(next_char(line, i));) b = i;
  std::string_view rest = line.substr(b);
  if (rest.starts_with('#')) return std::nullopt;
  if (rest.starts_with("export ")) rest.remove_prefix(7);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(trim_white_space(rest.substr(0, eq)));
}

std::string quote_env_value(std::string_view value) {
  // The reader trims an unquoted value and cuts it at " #", and takes the text between
  // enclosing quotes exactly (no escapes), so quoting keeps every character of the value.
  if (value.empty()) return {};
  // A web address or a model name made of these characters is written bare, while a value with a
  // blank in it gets double quotes.
  if (std::all_of(value.begin(), value.end(), safe_value_char)) return std::string(value);
  return fmt::format("\"{}\"", value);
}

void write_env_settings(const std::filesystem::path& env_path, const EnvPairs& pairs, bool template_when_missing) {
  // A line break would end the setting early and let the rest of the value be read as a line of
  // its own. All pairs are checked before the lock and the file are touched.
  for (const auto& [key, value] : pairs)
    if (value.find_first_of("\r\n") != std::string::npos) fail("`{}` must be one line", key);

  // The command line and the desktop app both rewrite the file: one read-modify-write at a time,
  // so that neither loses the other's change.
  const std::filesystem::path home = env_path.has_parent_path() ? env_path.parent_path() : std::filesystem::path(".");
  // The lock is a file of its own beside the settings, ".env.lock" for ".env", not the file being
  // rewritten. `+=` extends the name, where `/=` would add a path part.
  std::filesystem::path lock_path = env_path;
  lock_path += ".lock";
  open_home_file(home, lock_path, O_WRONLY);  // made private before the lock opens it
  // `lock` has to stay in scope to the end of the function, so that reading, merging and saving
  // all happen under it.
  LockFile lock = LockFile::lock(lock_path, std::chrono::milliseconds(20), std::chrono::seconds(10),
                                 "the memory settings are being changed elsewhere; try again");

  std::string text = read_env_text(env_path);
  // Only a missing file gets the template; an existing empty one stays empty. The template then
  // runs through the same merge, so a pair for QB_TEAM_ID replaces the template's line instead of
  // adding a second.
  if (template_when_missing && !std::filesystem::exists(env_path)) text = std::string(kTemplate);
  // These views point into `text`, which must not change until `out` is complete.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(text).substr(pos));
      break;
    }
    std::string_view line = std::string_view(text).substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }

  // Gathered before the merge because a legacy line may come earlier in the file than the current
  // name it has to be compared with.
  std::vector<std::string> existing;
  for (auto line : lines)
    if (auto k = env_line_key(line)) existing.push_back(std::move(*k));
  auto has_key = [&](std::string_view k) { return std::find(existing.begin(), existing.end(), k) != existing.end(); };
  auto written = [&](std::string_view k) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == k; });
  };

  // One flag per pair, cleared once the pair has taken over a line; whatever is still set after
  // the loop is appended at the end.
  std::vector<bool> pending(pairs.size(), true);
  std::string out;
  auto settings_line = [](const std::pair<std::string, std::string>& p) {
    return p.first + "=" + quote_env_value(p.second);
  };
  for (auto line : lines) {
    auto key = env_line_key(line);
    if (key) {
      // A legacy line matters only when this write sets its current name. If the file also has the
      // current name, the legacy line is dropped; otherwise it is treated as that name, and the
      // new setting takes its place in the file.
      if (auto current = app_env_name(*key); current && written(*current)) {
        if (has_key(*current)) continue;  // the legacy twin of a key this write sets
        key = *current;
      }
      bool replaced = false;
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (pending[i] && pairs[i].first == *key) {
          out += settings_line(pairs[i]);
          pending[i] = false;
          replaced = true;
          break;
        }
      }
      if (replaced) {
        out += '\n';
        continue;
      }
    }
    // Lines go out with a bare line feed, so a file with CRLF ends is converted as a whole, and a
    // last line without an end gains one.
    out.append(line);
    out += '\n';
  }
  for (size_t i = 0; i < pairs.size(); ++i)
    if (pending[i]) out += settings_line(pairs[i]) + "\n";
  // Happens when there were no lines and no pairs; the file then holds a single line end.
  if (out.empty()) out = "\n";

  // Only the owner may read or write the file, as it can hold the token and the API keys.
  write_file_atomic(env_path, out, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void set_memory_setting(const std::filesystem::path& env_path, std::string_view name, std::string_view value) {
  for (const auto& choice : memory_setting_choices()) {
    if (choice.name != name) continue;
    // The comparison is exact, so "Haiku" is refused where "haiku" is accepted, and nothing is
    // written.
    if (std::find(choice.values.begin(), choice.values.end(), value) == choice.values.end())
      fail("`{}` is not a value for {} ({})", value, name, fmt::join(choice.values, ", "));
    write_env_settings(env_path, {{std::string(choice.key), std::string(value)}});
    return;
  }
  fail("unknown memory setting `{}`", name);
}

void set_team_setting(const std::filesystem::path& env_path, const EnvPairs& pairs) {
  // The whole list is checked before the write, so one unknown key leaves the file as it was.
  // Values are not checked here, apart from the line break test in write_env_settings.
  for (const auto& [key, value] : pairs)
    if (std::find(kTeamKeys.begin(), kTeamKeys.end(), key) == kTeamKeys.end()) fail("`{}` is not a team setting", key);
  write_env_settings(env_path, pairs);
}

// Shows what the file says, not what is in force: environment variables, which load_memory_config
// lays over it, do not appear. A key the file lacks gives an empty string.
nlohmann::json team_settings(const std::filesystem::path& env_path) {
  SettingsMap map;
  try {
    map = parse_env_file(read_env_text(env_path));
  } catch (const std::exception&) {
    // A file that cannot be read shows as empty: this view never fails.
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto key : kTeamKeys) {
    auto it = map.find(key);
    std::string value = it == map.end() ? "" : it->second;
    // The value itself stays out of the result; a filled LLM_API_KEY appears as an object with
    // "set" true, and one of only blanks as false.
    if (std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end())
      out[std::string(key)] = {{"set", !trim_white_space(value).empty()}};
    else
      out[std::string(key)] = value;
  }
  return out;
}

}  // namespace qb::memory::settings
