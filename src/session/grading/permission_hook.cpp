/*
 * Turns one permission request into an allow or deny answer in JSON. The payload is checked first,
 * then the trust store is loaded and decide_permission gives the verdict; an ask verdict or an
 * unusable payload yields no answer.
 */
#include "session/grading/permission_hook.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/crypto/ids.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "session/grading/decisions.hpp"

namespace qb::session::grading {

using OJson = nlohmann::ordered_json;

grading::Mode saved_grading_mode(const std::filesystem::path& data_dir) {
  try {
    const std::optional<std::string> text = read_file_if_exists(data_dir / "sessions.json");
    if (!text) return grading::Mode::shadow;
    const Json state = parse_json_strict(*text);
    // at() throws when either key is missing, and the catch below turns that into shadow.
    return json_enum<grading::Mode>(state.at("settings").at("permissions"));
  } catch (const std::exception&) {
    return grading::Mode::shadow;
  }
}

std::optional<OJson> permission_request_hook(const std::filesystem::path& data_dir, const Json& payload) {
  const grading::Mode mode = saved_grading_mode(data_dir);
  if (!payload.is_object()) return std::nullopt;
  // Gives null both for a missing key and for a value that is not text. The pointer refers into
  // `payload`, so nothing is copied.
  auto text_of = [&](const char* key) -> const std::string* {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* cwd = text_of("cwd");
  const std::string* tool = text_of("tool_name");
  if (!cwd || !tool) return std::nullopt;
  // A relative folder would be read against wherever this process happens to run.
  if (!std::filesystem::path(*cwd).is_absolute()) return std::nullopt;
  // Unlike cwd and tool_name, a missing session_id is accepted and becomes empty text.
  const std::string session = text_of("session_id") ? *text_of("session_id") : "";
  auto input_it = payload.find("tool_input");
  const Json input = input_it != payload.end() ? *input_it : Json(nullptr);

  TrustStore store = TrustStore::load(data_dir);
  // The same fresh id goes to decide_permission and drop_pending, so that the entry dropped is the
  // one for this request.
  const std::string request = uuid_v4();
  const Assessment a = decide_permission(store, session, request, *cwd, *tool, input, mode);
  store.drop_pending(session, request);  // this process never learns the user's answer
  // Standard output carries the answer alone.
  if (a.not_saved) std::fputs(fmt::format("Quillbarrow: {}\n", *a.not_saved).c_str(), stderr);
  if (a.verdict == Verdict::ask) return std::nullopt;
  // ordered_json keeps keys in the order they are inserted, so the order of these assignments is
  // the order in the output.
  OJson decision = OJson::object();
  decision["behavior"] = a.verdict == Verdict::allow ? "allow" : "deny";
  if (a.verdict == Verdict::deny) decision["message"] = "Quillbarrow denied this: " + a.reason + ".";
  OJson specific = OJson::object();
  specific["decision"] = std::move(decision);
  specific["hookEventName"] = "PermissionRequest";
  OJson answer = OJson::object();
  answer["hookSpecificOutput"] = std::move(specific);
  return answer;
}

}  // namespace qb::session::grading
