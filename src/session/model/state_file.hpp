// sessions.json on disk: loaded once at start (falling back to its backup, and keeping aside a
// copy of a file that cannot be read), saved whole after every change so that a reader only
// ever sees a complete document, with the file as it stood before kept as sessions.json.bak.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "session/model/saved_state.hpp"

namespace qb::session::model {

// The document in the state file at `path`, or nothing when the file cannot be read or its
// text is refused by read_saved_state (the reason is dropped).
std::optional<SavedState> read_state_file(const std::filesystem::path& path);

// The companions of a state file: "<name>.bak" and "<name>.damaged-<seconds>".
std::filesystem::path state_backup_path(const std::filesystem::path& path);
std::filesystem::path state_damaged_path(const std::filesystem::path& path, uint64_t seconds);

class SessionStateFile {
 public:
  // Where notices go (a whole line, ending in "\n"); standard error unless a test says otherwise.
  using Report = std::function<void(std::string_view)>;

  // `path` is the full path of sessions.json.
  explicit SessionStateFile(std::filesystem::path path, Report report = {});
  // sessions.json in the data folder.
  static SessionStateFile in_data_dir(const std::filesystem::path& data_dir, Report report = {});

  const std::filesystem::path& path() const { return path_; }

  // The document to start from: sessions.json; when it is missing, the backup; when it is present
  // but unreadable, it is copied to sessions.json.damaged-<now>, reported, and the backup used;
  // else the empty document. Never fails; sessions.json itself is left as it is.
  SavedState load();

  // Writes `document` (saved_state_json) in place of sessions.json: the old file is first copied
  // to the backup, then the new text replaces it atomically. A failure is reported as
  // "could not save sessions: {}" and the file keeps its previous document; returns whether the
  // new document is in place. After a start that found sessions.json damaged, the damaged file is
  // never copied over the backup: until a save has replaced it, the backup stays as it was.
  bool save(const Json& document);

 private:
  std::filesystem::path path_;
  Report report_;
  bool main_damaged_ = false;
};

}  // namespace qb::session::model
