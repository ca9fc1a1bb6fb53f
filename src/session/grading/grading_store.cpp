/*
 * Puts one trust store behind a mutex and uses it to answer permission requests and learn from the
 * user's answers. A request is assessed first; a verdict that is neither allow nor deny returns
 * nothing, and the user's answer can then be recorded, or the request dropped, under the same
 * session and request ids. File checks leave the store alone and go by the path rules. Loading
 * hands the store to the session manager before it gives it the mode from the loaded settings.
 */
#include "session/grading/grading_store.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "session/grading/decisions.hpp"
#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;


std::optional<live::AutomaticAnswer> GradingStore::permission_notice(const live::PermissionSource& source,
                                                                        const ChatItem::Permission& request) {
  // An agent-protocol call is graded by its kind alone, not by the title the agent gave it.
  const bool has_kind = request.input.is_object() && request.input.contains("_kind");
  const std::string tool = has_kind ? "" : request.tool_name;
  // Only the assessment uses this replaced mode; the store itself is given source.mode, so
  // autonomous stays recorded there.
  const grading::Mode mode = source.mode == grading::Mode::autonomous ? grading::Mode::balanced : source.mode;
  Assessment a;
  {
    std::lock_guard lock(mutex_);
    store_.set_mode(source.mode);
    a = decide_permission(store_, source.session_id, request.request_id, source.folder, tool, request.input, mode);
  }
  // Written after the lock is released, so a slow stderr does not hold up other users of the
  // store. A failed save leaves the verdict as it is.
  if (a.not_saved) std::fputs(fmt::format("grading: {}\n", *a.not_saved).c_str(), stderr);
  if (a.verdict == Verdict::allow) return live::AutomaticAnswer{Decision::allow, allowed_notice(request.tool_name, a)};
  if (a.verdict == Verdict::deny) return live::AutomaticAnswer{Decision::deny, denied_notice(request.tool_name, a)};
  return std::nullopt;
}

void GradingStore::record_permission_answer(const std::string& session_id, const std::string& request_id,
                                            Decision decision) {
  std::lock_guard lock(mutex_);
  store_.learn_from_answer(session_id, request_id, answer_of(decision));
}

void GradingStore::forget_permission_request(const std::string& session_id, const std::string& request_id) {
  std::lock_guard lock(mutex_);
  store_.drop_pending(session_id, request_id);
}

live::FileVerdict GradingStore::check_file_access(live::FileAccess access, const std::string& path,
                                                     const std::string& folder, const std::string& home) {
  const std::optional<fs::path> home_path = home.empty() ? std::nullopt : std::optional<fs::path>(home);
  const fs::path resolved = resolve_tool_path(folder, path, home_path);
  live::FileVerdict verdict;
  verdict.path = resolved.string();
  // Only reads are tested here; a write goes straight to classify_tool_call. Both spellings count,
  // so a path whose canonical form lies in a protected place is refused too.
  if (access == live::FileAccess::read &&
      (is_protected(resolved, home_path) || is_protected(canonical_or_same(resolved), home_path))) {
    verdict.refusal = resolved.string() + " is protected (agent and Quillbarrow settings, keys, memory)";
    return verdict;
  }
  const ToolAction action =
      access == live::FileAccess::write ? ToolAction(action::Edit{resolved}) : ToolAction(action::Read{resolved});
  const RuleOutcome outcome = classify_tool_call(action, folder, home_path);
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
    verdict.refusal = refusal->reason;
    return verdict;
  }
  const RiskRating& rating = std::get<RiskRating>(outcome);
  verdict.grade = grade_number(rating.grade);
  verdict.reason = rating.reason;
  return verdict;
}

void GradingStore::set_mode(grading::Mode mode) {
  std::lock_guard lock(mutex_);
  store_.set_mode(mode);
}

std::shared_ptr<GradingStore> grading_store_of(const live::SessionManager& manager) {
  // The cast gives nullptr both for an empty pointer and for a grading of another class.
  return std::dynamic_pointer_cast<GradingStore>(manager->grading);
}

live::SessionManager load_sessions_with_grading(const fs::path& data_dir, live::EventSink emit,
                                                   runtime::LoadOptions options) {
  auto store = std::make_shared<GradingStore>(TrustStore::load(data_dir));
  options.grading = store;
  live::SessionManager manager = runtime::load_sessions(data_dir, std::move(emit), std::move(options));
  grading::Mode mode;
  {
    // The mode is copied inside this scope so that the registry's lock is released before set_mode
    // takes the store's.
    auto lock = live::lock_registry(manager);
    mode = manager->registry.settings.permissions;
  }
  store->set_mode(mode);
  return manager;
}

}  // namespace qb::session::grading
