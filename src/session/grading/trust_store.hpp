// What permission grading learns from the user and what it did: the trust records per project
// and signature (trust.json) and the grade log (grades.jsonl), both in the data folder, with the
// graded calls still waiting for the user's answer. Unreadable files read as empty. A trust.json
// that cannot be saved is an error, and the records in memory stay as the file has them: the
// hook, in its own process, goes by the file. The grade log is best effort.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/grading/grades.hpp"

namespace qb::session::grading {

struct TrustRecord {
  uint32_t approvals = 0;  // user approvals since the last denial
  uint32_t denials = 0;    // never reset
  std::optional<std::string> last_approved_at;
  bool always = false;  // "allow_always" and no denial since
  bool operator==(const TrustRecord&) const = default;
};

// Signature to record, for one project.
using ProjectTrust = std::map<std::string, TrustRecord>;
// Project text (the session folder as grading received it) to its records.
using TrustMap = std::map<std::string, ProjectTrust>;

// One graded call, one line of grades.jsonl.
struct LogEntry {
  std::string at, session, project, tool, signature;
  Grade grade = Grade::G0;
  std::string reason;
  Verdict would = Verdict::ask;
  std::optional<Verdict> automatic;  // "auto": the verdict given without asking
  std::optional<PermissionAnswer> answer;
  bool operator==(const LogEntry&) const = default;
};

struct GradeStats {
  uint32_t answered = 0, would_save = 0, false_allows = 0, auto_allowed = 0;
  bool operator==(const GradeStats&) const = default;
};

// The JSON forms, keys in record order (the files' order).
nlohmann::ordered_json trust_record_json(const TrustRecord& record);
nlohmann::ordered_json log_entry_json(const LogEntry& entry);
nlohmann::ordered_json grade_stats_json(const GradeStats& stats);
// A line of the grade log as a LogEntry, or nothing when it does not read as one.
std::optional<LogEntry> read_log_entry(std::string_view line);
// trust.json's text as the map, or nothing when any part of it does not read.
std::optional<TrustMap> read_trust_map(std::string_view text);
// The map in trust.json's layout (two-space indent, no final line feed).
std::string trust_map_text(const TrustMap& map);

// Which file a path names and when it last changed: a file replaced by a rename is a new inode.
struct FileStamp {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` itself (a link is not followed), or nothing when it cannot be had.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

inline constexpr std::string_view kTrustFile = "trust.json";
inline constexpr std::string_view kGradeLogFile = "grades.jsonl";
// The key that hides credentials in signatures (hidden_value), made once per data folder, so that
// the hook's processes and the desktop application sign a line alike.
inline constexpr std::string_view kHidingKeyFile = "grading.key";

// The hiding key of `folder`, made (readable by its owner alone) when there is none yet; nothing
// when it can be neither read nor made.
std::optional<std::string> hiding_key_of(const std::filesystem::path& folder);

class TrustStore {
 public:
  // Reads trust.json of `folder`; grades.jsonl is not read. The mode starts as "shadow". The
  // folder's hiding key is made this process's (set_hiding_key).
  static TrustStore load(const std::filesystem::path& folder);

  const std::filesystem::path& trust_path() const { return trust_path_; }
  const std::filesystem::path& log_path() const { return log_path_; }

  grading::Mode mode() const { return mode_; }
  void set_mode(grading::Mode mode) { mode_ = mode; }

  const TrustMap& trust() const { return trust_; }
  // The record of `signature` in `project`, when there is one.
  TrustRecord* find_record(const std::string& project, const std::string& signature);

  // Writes the whole map to trust.json (a unique temporary file renamed over it). A trust.json
  // that cannot be read is first kept aside as "trust.json.unreadable-{hex}"; a later
  // last_approved_at that another process saved for a record this map also holds is kept.
  // Throws when the file is not written; the map in memory is not changed then.
  void save_trust();
  // Appends the entry as one line, in one write; a failure is ignored.
  void append_grade_log(const LogEntry& entry) const;

  void put_pending(const std::string& session, const std::string& request, LogEntry entry);
  void drop_pending(const std::string& session, const std::string& request);
  size_t pending_count() const { return pending_.size(); }
  // Records the user's answer to a pending request: the trust record changes (unless the call
  // was refused outright), trust.json is saved, and the entry is logged with the answer. When
  // trust.json cannot be saved the record is left as it was, the entry is still logged and the
  // error thrown.
  void learn_from_answer(const std::string& session, const std::string& request, PermissionAnswer answer);

  // Removes one record; true when there was one and trust.json was saved without it. When the
  // save fails the record stays and the error is thrown.
  bool revoke(const std::string& project, const std::string& signature);
  ProjectTrust trusted_for(const std::string& project) const;
  // Counts the readable lines of the log per grade, in grade order. The log is streamed.
  std::map<Grade, GradeStats> grade_stats() const;
  // The newest `n` readable entries of the log, newest first.
  std::vector<LogEntry> recent_grades(size_t n) const;

 private:
  std::filesystem::path trust_path_, log_path_;
  TrustMap trust_;
  std::map<std::pair<std::string, std::string>, LogEntry> pending_;
  grading::Mode mode_ = grading::Mode::shadow;
  std::optional<FileStamp> known_stamp_;  // trust.json as this store last read or wrote it
};

}  // namespace qb::session::grading
