/*
 * Parses payload text into a HookInput, writes and reads the JSON answers of the hooks, and keeps
 * small per-session files under the home's cache folder. Reading is forgiving: bad input or an
 * unreadable file comes back as empty or nothing, not as an exception. The paths of session files
 * come from session_cache_path, so a writer and a reader meet as long as they pass the same kind,
 * session and extension.
 */
#include "memory/hooks/frame.hpp"

#include <system_error>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/time_text.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::hooks {

namespace fs = std::filesystem;

namespace {

// Shown files untouched for longer than this belong to sessions long over.
constexpr auto kShownKeep = std::chrono::seconds(172800);

ledger::HookInput hook_input_of(const JsonDocument& doc, const Json& value) {
  // An array is accepted only with five elements, one for each field named below.
  if (value.is_array() && value.size() != 5) return {};
  // An exception from any field gives up the whole record, so no half-filled input gets out.
  try {
    JsonRecord record(doc, value, "struct HookInput", {"session_id", "transcript_path", "cwd", "prompt", "source"});
    ledger::HookInput input;
    input.session_id = record.string("session_id");
    input.transcript_path = record.opt_string("transcript_path");
    input.cwd = record.opt_string("cwd");
    input.prompt = record.opt_string("prompt");
    input.source = record.opt_string("source");
    return input;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::optional<Json> read_hook_payload(std::string_view text) {
  // Size and encoding are checked before parsing, so the parser sees only nonempty, valid UTF-8 of
  // limited length.
  if (text.empty() || text.size() > kMaxHookPayload || !is_utf8(text)) return std::nullopt;
  return try_parse_json(text);
}

ledger::HookInput read_hook_input_text(std::string_view text) {
  // Unreadable text is passed on as JSON null and so takes the same path as a parsed value.
  return read_hook_input_value(read_hook_payload(text).value_or(Json(nullptr)));
}

ledger::HookInput read_hook_input_value(const Json& payload) {
  JsonDocument doc = JsonDocument::of_value(payload);
  return hook_input_of(doc, doc.root());
}

std::string answer_text(const Json& value) {
  return dump_json(value);
}

std::string hook_output(std::string_view event, std::string_view context) {
  Json out = {{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", context}}}};
  return answer_text(out);
}

std::optional<std::string> additional_context(std::string_view answer) {
  const Json value = try_parse_json(answer).value_or(Json());
  if (!value.is_object()) return std::nullopt;
  auto out = value.find("hookSpecificOutput");
  if (out == value.end() || !out->is_object()) return std::nullopt;
  auto text = out->find("additionalContext");
  if (text == out->end() || !text->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view recall_source_word(recall::GraphStatus status) {
  switch (status) {
    case recall::GraphStatus::answered: return "Live";
    case recall::GraphStatus::cached: return "Cached";
    case recall::GraphStatus::offline: return "LedgerOnly";
    // The graph being off shares "Local" with the return after the switch.
    case recall::GraphStatus::off: break;
  }
  return "Local";
}

fs::path session_cache_path(const settings::MemoryConfig& config, std::string_view kind, std::string_view session,
                            std::string_view extension) {
  // The slug of the session id forms the file name; kind "shown" with ".json" gives
  // cache/shown/{slug}.json in the home.
  return config.home / "cache" / std::string(kind) / (settings::slug(session) + std::string(extension));
}

std::vector<std::string> load_shown(const settings::MemoryConfig& config, std::string_view session) {
  try {
    auto text = read_file_if_exists(session_cache_path(config, "shown", session, ".json"));
    if (!text) return {};
    Json list = parse_json_strict(*text);
    std::vector<std::string> out;
    if (!list.is_array()) return {};
    for (const Json& item : list) {
      // One entry that is not a string voids the whole list.
      if (!item.is_string()) return {};
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

void save_shown(const settings::MemoryConfig& config, std::string_view session, const std::vector<std::string>& shown) {
  if (session.empty()) return;
  const fs::path file = session_cache_path(config, "shown", session, ".json");
  const fs::path folder = file.parent_path();
  std::error_code ec;
  // The limit of 172800 seconds is 48 hours. Old files are cleared before the new one is written,
  // so each save also tidies up after other sessions.
  const auto cutoff = fs::file_time_type::clock::now() - kShownKeep;
  // A missing folder sets `ec` and skips the loop; a failure on one entry goes to `time_ec` and
  // does not stop the others.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    if (!time_ec && written < cutoff) fs::remove_all(it->path(), time_ec);
  }
  try {
    write_home_file(config.home, file, answer_text(Json(shown)));
  } catch (const std::exception& e) {
    io::memory_log(config, fmt::format("could not save recall for {}: {}", session, chain_text(e)));
  }
}

fs::path prompt_cache_path(const settings::MemoryConfig& config, std::string_view session) {
  return session_cache_path(config, "prompt", session, ".txt");
}

std::optional<std::string> last_prompt(const settings::MemoryConfig& config, std::string_view session) {
  if (session.empty()) return std::nullopt;
  try {
    std::string text = read_file(prompt_cache_path(config, session));
    // Trimming serves just the blank test; the prompt is returned with its own white space.
    if (trim_white_space(text).empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void log_failure(const settings::MemoryConfig& config, std::string_view step, const std::exception& error) {
  io::memory_log(config, fmt::format("{}: {}", step, chain_text(error)));
}

bool feature_on(const settings::MemoryConfig& config, settings::AgentFeature feature) {
  // The bits mark what is switched off, so a value of 0 leaves every feature on.
  return (config.features_off & settings::feature_bit(feature)) == 0;
}

std::string now_micros() { return format_rfc3339(now(), SecondsForm::micros); }

}  // namespace qb::memory::hooks
