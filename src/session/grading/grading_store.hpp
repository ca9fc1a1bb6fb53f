// The desktop application's grading: one trust store behind its own lock (taken after the
// registry's), answering the runtime's permission requests and file checks, and learning from
// the user's answers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "session/grading/trust_store.hpp"
#include "session/live/grading.hpp"
#include "session/runtime/loader.hpp"

namespace qb::session::grading {

class GradingStore : public live::Grading {
 public:
  explicit GradingStore(TrustStore store) : store_(std::move(store)) {}

  // Chat-mode and agent-protocol requests: "autonomous" is applied as "balanced" here (its own
  // row is reached only through the hook).
  std::optional<live::AutomaticAnswer> permission_notice(const live::PermissionSource& source,
                                                            const ChatItem::Permission& request) override;
  void record_permission_answer(const std::string& session_id, const std::string& request_id,
                                Decision decision) override;
  void forget_permission_request(const std::string& session_id, const std::string& request_id) override;
  // Rates an agent's read (as Read) or write (as Edit); protected places are refused both ways.
  live::FileVerdict check_file_access(live::FileAccess access, const std::string& path,
                                         const std::string& folder, const std::string& home) override;

  void set_mode(grading::Mode mode);

  // Runs `f` on the store under its lock.
  template <typename F>
  auto with_store(F&& f) {
    std::lock_guard lock(mutex_);
    return f(store_);
  }

 private:
  std::mutex mutex_;  // the grading store's lock
  TrustStore store_;
};

// The desktop's GradingStore of `manager`, or nullptr when the manager was built without one.
std::shared_ptr<GradingStore> grading_store_of(const live::SessionManager& manager);

// load_sessions with the application's trust store: read from `data_dir`, its mode set from the
// loaded settings, kept for the manager's lifetime. `options.grading` is replaced.
live::SessionManager load_sessions_with_grading(const std::filesystem::path& data_dir, live::EventSink emit,
                                                   runtime::LoadOptions options = {});

}  // namespace qb::session::grading
