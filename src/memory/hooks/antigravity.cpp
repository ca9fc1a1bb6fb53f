/*
 * Translates between Antigravity's hook payloads and the shapes the shared handlers use. A payload
 * is read into a HookInput or a converted tool call, and a handler's answer goes back through
 * antigravity_reply with the is_command flag the conversion set. Two cache files per session, a
 * turn marker and a hint, hold what must survive between calls; a failed write of either is
 * swallowed. Types are checked before use, so mistyped text fields read as absent.
 */
#include "memory/hooks/antigravity.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "memory/hooks/frame.hpp"
#include "memory/transcript/antigravity.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::hooks {

namespace fs = std::filesystem;

namespace {

// Points into `o`, so the result is valid only while that value lives unchanged.
const std::string* text_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const Json& o, const char* key) {
  const std::string* t = text_member(o, key);
  return t ? *t : std::string();
}

void write_cache_file(const settings::MemoryConfig& config, const fs::path& file, std::string_view text) {
  try {
    write_home_file(config.home, file, text);
  } catch (const std::exception&) {
    // The cache files are hints: one that cannot be written is as if never written.
  }
}

}  // namespace

bool is_antigravity_payload(const Json& payload) {
  return payload.is_object() &&
         (payload.contains("conversationId") || payload.contains("toolCall") || payload.contains("hookEventName"));
}

std::optional<std::string> antigravity_cwd(const Json& payload) {
  if (const std::string* cwd = text_member(payload, "cwd"); cwd && !cwd->empty()) return *cwd;
  if (payload.is_object()) {
    auto paths = payload.find("workspacePaths");
    if (paths != payload.end() && paths->is_array() && !paths->empty() && paths->front().is_string()) {
      std::string first = paths->front().get<std::string>();
      if (first.starts_with("file://")) first.erase(0, 7);
      return first;
    }
  }
  return std::nullopt;
}

ledger::HookInput read_antigravity_input(const Json& payload) {
  ledger::HookInput input;
  // The camelCase key is tried first and the snake_case one is the fallback, for the id and the
  // transcript path alike.
  if (const std::string* id = text_member(payload, "conversationId")) input.session_id = *id;
  else if (const std::string* id2 = text_member(payload, "session_id")) input.session_id = *id2;
  if (const std::string* t = text_member(payload, "transcriptPath")) input.transcript_path = *t;
  else if (const std::string* t2 = text_member(payload, "transcript_path")) input.transcript_path = *t2;
  input.cwd = antigravity_cwd(payload);
  if (const std::string* last = text_member(payload, "lastUserInput")) {
    std::string request = transcript::user_request_text(*last);
    if (!request.empty()) input.prompt = request;
  }
  // With no usable request in the payload, the last user step of the transcript supplies the
  // prompt; if that is empty too, the prompt stays unset.
  if (!input.prompt && input.transcript_path) {
    if (auto step = transcript::last_user_input_step(fs::path(*input.transcript_path)); step && !step->second.empty())
      input.prompt = step->second;
  }
  return input;
}

// Derives a key for the current turn and compares it with the session's marker file: an equal key
// means the turn was served, while a different or unreadable one stores the new key and answers
// true. Without a session id no marker can be told apart from another's, so the answer is false.
bool antigravity_new_turn(const settings::MemoryConfig& config, const ledger::HookInput& input, const Json& payload) {
  if (input.session_id.empty()) return false;
  std::string key;
  std::optional<fs::path> log;
  if (input.transcript_path) log = fs::path(*input.transcript_path);
  // The last user step in the transcript is the preferred key: step 12 gives "step:12" on every
  // call until a later user step appears.
  if (auto step = transcript::last_user_input_step(log)) {
    key = fmt::format("step:{}", step->first);
  } else {
    auto number = [&](const char* name) -> std::optional<uint64_t> {
      auto it = payload.is_object() ? payload.find(name) : payload.end();
      if (payload.is_object() && it != payload.end() && it->is_number_unsigned()) return it->get<uint64_t>();
      return std::nullopt;
    };
    // Without a step to compare, a later invocation is taken as part of a turn already begun.
    // Otherwise step count and prompt form the key: 4 and "fix it" give "init:4:fix it".
    if (auto invocation = number("invocationNum"); invocation && *invocation > 1) return false;
    key = fmt::format("init:{}:{}", number("initialNumSteps").value_or(0), input.prompt.value_or(""));
  }
  const fs::path marker = session_cache_path(config, "agy-turn", input.session_id, ".txt");
  try {
    if (read_file(marker) == key) return false;
  } catch (const std::exception&) {
    // No readable marker: a new turn.
  }
  // The next call for this turn finds this key; if the write fails, that call counts as a new turn
  // again.
  write_cache_file(config, marker, key);
  return true;
}

fs::path antigravity_hint_path(const settings::MemoryConfig& config, std::string_view session) {
  return session_cache_path(config, "agy-hint", session, ".txt");
}

void save_antigravity_hint(const settings::MemoryConfig& config, std::string_view session, std::string_view text) {
  // A blank text leaves an earlier pending hint in place.
  if (session.empty() || trim_white_space(text).empty()) return;
  write_cache_file(config, antigravity_hint_path(config, session), text);
}

std::optional<std::string> take_antigravity_hint(const settings::MemoryConfig& config, std::string_view session) {
  if (session.empty()) return std::nullopt;
  const fs::path file = antigravity_hint_path(config, session);
  std::string text;
  try {
    text = read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  // Removed before the text is judged, so a hint is not handed out twice and a blank file does not
  // linger; a removal error is ignored.
  fs::remove(file, ec);
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<ConvertedCall> antigravity_tool_call(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto tool = payload.find("toolCall");
  if (tool == payload.end()) return std::nullopt;
  const std::string* name = text_member(*tool, "name");
  if (!name) return std::nullopt;
  const Json empty_args = Json::object();
  const Json* args = &empty_args;
  if (tool->is_object())
    if (auto a = tool->find("args"); a != tool->end()) args = &*a;

  ConvertedCall out;
  Json& call = out.call;
  call["session_id"] = read_antigravity_input(payload).session_id;
  call["cwd"] = antigravity_cwd(payload).value_or("");
  const std::string* id = text_member(*tool, "id");
  call["tool_use_id"] = id ? *id : "agy_call";
  // Tools with a counterpart get its name and argument keys; the rest keep their own name and raw
  // args, null when there are none.
  if (*name == "invoke_subagent") {
    call["tool_name"] = "Agent";
    call["tool_input"] = {{"prompt", text_or_empty(*args, "Prompt")}, {"subagent_type", text_or_empty(*args, "TypeName")}};
  } else if (*name == "run_command") {
    call["tool_name"] = "Bash";
    call["tool_input"] = {{"command", text_or_empty(*args, "CommandLine")}};
    out.is_command = true;
  } else if (*name == "search_web") {
    call["tool_name"] = "WebSearch";
    call["tool_input"] = {{"query", text_or_empty(*args, "query")}};
  } else {
    call["tool_name"] = *name;
    auto a = tool->is_object() ? tool->find("args") : tool->end();
    call["tool_input"] = tool->is_object() && a != tool->end() ? *a : Json();
  }
  // Either the environment or the payload can ask for bypassPermissions; any other mode is passed
  // on as "default".
  const char* env_mode = std::getenv("QB_PERMISSION_MODE");
  const std::string* mode = text_member(payload, "permission_mode");
  bool bypass = (env_mode && std::string_view(env_mode) == "bypassPermissions") || (mode && *mode == "bypassPermissions");
  call["permission_mode"] = bypass ? "bypassPermissions" : "default";
  return out;
}

Json antigravity_reply(const Json& answer, bool is_command) {
  const Json null_value;
  const Json* out = &null_value;
  if (answer.is_object())
    if (auto it = answer.find("hookSpecificOutput"); it != answer.end()) out = &*it;
  // Checked first so that a denial wins over a rewritten command or added context.
  if (const std::string* decision = text_member(*out, "permissionDecision"); decision && *decision == "deny")
    return {{"decision", "deny"}, {"reason", text_or_empty(*out, "permissionDecisionReason")}};
  // The overwrite is keyed by CommandLine, the argument of run_command, so other tools skip it. A
  // rewritten command is returned without the additionalContext.
  if (is_command && out->is_object()) {
    if (auto updated = out->find("updatedInput"); updated != out->end())
      if (const std::string* command = text_member(*updated, "command"))
        return {{"decision", "allow"}, {"overwrite", {{"CommandLine", *command}}}};
  }
  if (const std::string* context = text_member(*out, "additionalContext"))
    return {{"decision", "allow"}, {"reason", *context}};
  return {{"decision", "allow"}};
}

std::optional<std::string> antigravity_context_reply(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& t : texts) {
    std::string_view trimmed = trim_white_space(t);
    if (trimmed.empty()) continue;
    // The separator goes between kept texts, so skipped blank ones leave no gap.
    if (!joined.empty()) joined += "\n\n";
    joined += trimmed;
  }
  if (joined.empty()) return std::nullopt;
  Json reply = {{"injectSteps", Json::array({Json{{"systemMessage", {{"systemMessage", joined}}}}})}};
  return answer_text(reply);
}

}  // namespace qb::memory::hooks
