/*
 * Collects the memory settings into one map and turns that map into a MemoryConfig.
 * load_memory_config finds the home, reads the .env file into the map, lays the process
 * environment over it, then the legacy pairs, and hands the result to config_from_env; the order
 * matters because each later source overwrites the earlier ones. The parsing itself works on the
 * map alone, without touching files or the environment. Text that is missing or does not parse
 * leads to a default instead of an error.
 */
#include "memory/settings/config.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "memory/letters.hpp"
#include "platform/fs/files.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/text/text.hpp"

// POSIX leaves the declaration of this variable to the program; load_memory_config walks it.
extern char** environ;

namespace qb::memory::settings {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The magnitude is parsed unsigned because -2^63 has no positive counterpart in int64_t: negating
// it after a cast would overflow, so that one value is returned directly. A "+" after the "-" is
// refused, so "-+5" gives nothing.
std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '+') return std::nullopt;
    auto v = parse_unsigned(s, uint64_t{1} << 63);
    if (!v) return std::nullopt;
    return *v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*v);
  }
  auto v = parse_unsigned(s, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// `count` units of `unit` nanoseconds; saturates at the largest duration instead of wrapping.
Duration saturating(uint64_t count, uint64_t unit) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<Duration::rep>::max());
  // Dividing first keeps the test itself from overflowing. With seconds (unit 1,000,000,000), a
  // count of 9,223,372,036 still fits and 9,223,372,037 saturates. `unit` must not be 0.
  if (count > max / unit) return Duration::max();
  return Duration(static_cast<Duration::rep>(count * unit));
}

// `fallback` counts in the same unit as the setting: 30 with a unit of one minute gives 1,800
// seconds. It applies when the text is missing, blank or not a number.
Duration duration_setting(const SettingsMap& map, std::string_view name, uint64_t unit, uint64_t fallback) {
  auto text = setting_value(map, name);
  std::optional<uint64_t> v = text ? parse_unsigned(*text, std::numeric_limits<uint64_t>::max()) : std::nullopt;
  return saturating(v.value_or(fallback), unit);
}

}  // namespace

// The .env file is looked up inside this folder by default, so the folder has to be known before
// that file is read and cannot be set in it.
std::filesystem::path memory_home() {
  if (auto v = process_env("QB_MEMORY_HOME")) return *v;
  if (auto v = process_env("WM_MEMORY_HOME")) return *v;
  return core::data_dir() / "memory";
}

MemoryConfig load_memory_config() {
  std::filesystem::path home = memory_home();
  std::filesystem::path env_path = home / ".env";
  // Moves only the settings file; the home, and with it ledger.db, stays where it was.
  if (auto v = process_env("QB_MEMORY_ENV")) env_path = *v;

  SettingsMap map;
  try {
    if (auto text = read_file_if_exists(env_path); text && is_utf8(*text)) map = parse_env_file(*text);
  } catch (const std::exception&) {
    // An unreadable file counts as an empty one.
  }
  // An exported but empty variable also replaces the file's value, and setting_value then treats
  // the setting as missing. The split is at the first "=", so values may hold more of them.
  // Entries that are not UTF-8 are passed over, which leaves the file's value in force.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (!is_utf8(name) || !is_utf8(value)) continue;
    map.insert_or_assign(std::string(name), std::string(value));
  }
  for (auto& [name, value] : legacy_env_pairs()) {
    if (!is_utf8(value)) continue;
    map.insert_or_assign(name, value);
  }
  return config_from_env(home, env_path, map);
}

SettingsMap parse_env_file(std::string_view text) {
  SettingsMap map;
  size_t pos = 0;
  // The last line sets `pos` to size + 1, one past what the condition admits; stopping at size
  // would run the loop again on an empty rest without end.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_white_space(line.substr(0, eq));
    std::string_view value = trim_white_space(line.substr(eq + 1));
    // Quotes count only when the same mark encloses the whole value. So "a # b" in quotes gives a
    // # b, while unquoted a # b gives a, and a#b stays whole because the cut needs a blank before
    // the "#".
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      size_t hash = value.find(" #");
      if (hash != std::string_view::npos) value = trim_white_space(value.substr(0, hash));
    }
    // A name that appears twice takes its last value.
    map.insert_or_assign(std::string(name), std::string(value));
  }
  // Values under a legacy name are copied to the current name unless the file sets that too. They
  // are gathered first and added after the loop, so the check sees only names from the file; if
  // two legacy names share a current one, emplace keeps the first in map order.
  std::vector<std::pair<std::string, std::string>> renamed;
  for (const auto& [name, value] : map)
    if (auto current = app_env_name(name); current && !map.contains(*current)) renamed.emplace_back(*current, value);
  for (auto& [name, value] : renamed) map.emplace(std::move(name), std::move(value));
  return map;
}

std::optional<std::string> setting_value(const SettingsMap& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  std::string_view v = trim_white_space(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Works by character, not by byte, so one accented letter becomes one "-". Runs are not merged: "A
// & B!" gives "a---b". Text without a usable character gives an empty string, which callers have
// to expect.
std::string slug(std::string_view text) {
  std::string lowered = lower_ascii(trim_white_space(text));
  std::string out;
  size_t i = 0;
  while (i < lowered.size()) {
    char32_t c = next_char(lowered, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

ResearchReuse research_reuse_mode(const std::optional<std::string>& text) {
  if (!text) return ResearchReuse::auto_;
  return from_word<ResearchReuse>(lower_ascii(trim_white_space(*text))).value_or(ResearchReuse::auto_);
}

std::string agent_feature_env(AgentFeature f) {
  std::string out = "QB_AGENT_";
  for (char c : word(f)) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return out;
}

// Starts from 8 (bit 3 set). QB_AGENT_GOALS=off adds bit 6 and gives 72; QB_AGENT_MEMORY_GRAPH=on
// as well clears bit 3 and leaves 64. Any other text, blank included, leaves the feature's
// default.
uint16_t read_agent_switches(const SettingsMap& map) {
  uint16_t off = kDefaultFeaturesOff;
  for (const auto& [f, name, help] : enum_entries<AgentFeature>()) {
    auto it = map.find(agent_feature_env(f));
    if (it == map.end()) continue;
    std::string v = lower_ascii(trim_white_space(it->second));
    if (v == "1" || v == "on" || v == "yes" || v == "true") off &= static_cast<uint16_t>(~feature_bit(f));
    else if (v == "0" || v == "off" || v == "no" || v == "false") off |= feature_bit(f);
  }
  return off;
}

MemoryConfig config_from_env(const std::filesystem::path& home, const std::filesystem::path& env_path,
                             const SettingsMap& map) {
  MemoryConfig c;
  c.home = home;
  c.env_path = env_path;

  auto user = setting_value(map, "QB_USER_ID");
  if (!user) user = setting_value(map, "USER");
  c.user_id = user ? slug(*user) : "";
  // Covers both no name at all and a name such as "!!!" that slugs to nothing.
  if (c.user_id.empty()) c.user_id = "me";

  // The port matters only when GRAPHITI_MCP_URL is not set; text above 65535 or not a number falls
  // back to 8000.
  uint64_t port = 8000;
  if (auto p = setting_value(map, "GRAPHITI_MCP_PORT"))
    port = parse_unsigned(*p, std::numeric_limits<uint16_t>::max()).value_or(8000);
  c.graph_url = setting_value(map, "GRAPHITI_MCP_URL").value_or(fmt::format("http://127.0.0.1:{}/mcp", port));

  c.llm_provider = lower_ascii(setting_value(map, "LLM_PROVIDER").value_or("anthropic"));
  c.llm_model = setting_value(map, "LLM_MODEL").value_or("claude-haiku-5-5");
  c.llm_api_key = setting_value(map, "LLM_API_KEY");
  c.llm_base_url = setting_value(map, "LLM_BASE_URL");
  auto stack = setting_value(map, "QB_MEMORY_STACK");
  c.stack = stack ? slug(*stack) : "wendlemoor-memory";
  if (auto team = setting_value(map, "QB_TEAM_ID")) {
    std::string s = slug(*team);
    // A team name that slugs to nothing leaves the team unset instead of storing an empty id.
    if (!s.empty()) c.team_id = s;
  }
  if (auto url = setting_value(map, "QB_MEMORY_WORKER_URL")) {
    while (!url->empty() && url->back() == '/') url->pop_back();
    c.worker_url = *url;
  }
  c.token = setting_value(map, "QB_MEMORY_TOKEN");

  constexpr uint64_t kSecond = 1'000'000'000, kMilli = 1'000'000;
  c.net_timeout = duration_setting(map, "QB_MEMORY_NET_TIMEOUT_SECS", kSecond, 8);
  c.llm_timeout = duration_setting(map, "QB_MEMORY_LLM_TIMEOUT_SECS", kSecond, 90);
  c.recall_budget = duration_setting(map, "QB_MEMORY_RECALL_BUDGET_MS", kMilli, 3500);
  c.resend_after = duration_setting(map, "QB_MEMORY_RESEND_MINUTES", 60 * kSecond, 30);
  if (auto d = setting_value(map, "QB_MEMORY_SNAPSHOT_DAYS")) c.snapshot_days = parse_signed(*d).value_or(7);

  c.features_off = read_agent_switches(map);
  c.research_reuse = research_reuse_mode(setting_value(map, "QB_RESEARCH_REUSE"));
  // The trim only decides whether the value is blank; the model name is stored just as the map
  // holds it.
  if (auto model = map.find("QB_SUMMARY_MODEL"); model != map.end() && !trim_white_space(model->second).empty())
    c.summary_model = model->second;
  return c;
}

std::filesystem::path ledger_path(const MemoryConfig& config) { return config.home / "ledger.db"; }

}  // namespace qb::memory::settings
