// What the runtime asks of permission grading: whether a coding agent's request to use a tool is
// answered automatically, and what the user's own answers teach it. Grading lives above the
// runtime and implements this; until it is wired in, UserDecides puts every request to the user.
#pragma once

#include <optional>
#include <string>

#include "session/types.hpp"

namespace qb::session::live {

// The session a permission request comes from.
struct PermissionSource {
  std::string session_id;
  std::string folder;  // the session's folder (cwd)
  grading::Mode mode = grading::Mode::shadow;
};

// How an agent wants to use a file through us.
enum class FileAccess { read, write };

// The grading's view of one file an agent reads or writes through us.
struct FileVerdict {
  std::optional<std::string> refusal;  // set: never served (a protected place, or no grader)
  std::string path;                    // the file as graded: a relative path taken in the session folder
  int grade = 0;                       // G0 to G5
  std::string reason;
};

// An answer given without asking: allow or deny (never allow_session), and the notice shown
// after the request in the chat log ("Allowed Bash (G1: ...).", "Denied Edit: ...").
struct AutomaticAnswer {
  Decision decision = Decision::allow;
  std::string notice;
};

// Called with the registry lock held; implementations take their own lock inside (lock order:
// registry, then grading) and never call back into the registry. Only record_permission_answer
// fails: when what the answer taught cannot be saved.
class Grading {
 public:
  virtual ~Grading() = default;
  // Grades one permission request: an automatic answer, or nothing to let the user decide. A
  // request left to the user is remembered until it is answered or forgotten.
  virtual std::optional<AutomaticAnswer> permission_notice(const PermissionSource& source,
                                                           const ChatItem::Permission& request) = 0;
  // The user answered the request: learn from it and forget it. Throws when the learned trust
  // cannot be saved; the request is forgotten all the same.
  virtual void record_permission_answer(const std::string& session_id, const std::string& request_id,
                                        Decision decision) = 0;
  // The request ended unanswered (the turn was interrupted): forget it.
  virtual void forget_permission_request(const std::string& session_id, const std::string& request_id) = 0;
  // Grades an agent's read or write of `path` for a session in `folder`, for the user whose home
  // folder is `home` ("" when unknown). Takes no lock of the registry's. Until a grader that
  // knows the protected places is wired in, every file access is refused.
  virtual FileVerdict check_file_access(FileAccess access, const std::string& path, const std::string& folder,
                                        const std::string& home) {
    (void)access, (void)path, (void)folder, (void)home;
    return FileVerdict{std::string("file access by agents is not available yet"), {}, 0, {}};
  }
};

// Every request goes to the user; answers teach nothing.
class UserDecides : public Grading {
 public:
  std::optional<AutomaticAnswer> permission_notice(const PermissionSource&, const ChatItem::Permission&) override {
    return std::nullopt;
  }
  void record_permission_answer(const std::string&, const std::string&, Decision) override {}
  void forget_permission_request(const std::string&, const std::string&) override {}
};

}  // namespace qb::session::live
