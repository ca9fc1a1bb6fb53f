// sessions.json written in order by the threads that change the sessions, without holding the
// registry lock across the disk's flush. A change takes a numbered snapshot while it holds the
// lock (so numbers follow the changes), then writes outside it: whoever writes takes the newest
// snapshot there is, so a burst of changes costs one write, the last snapshot always reaches the
// disk, and an older one never replaces a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/json/json.hpp"
#include "session/model/saved_state.hpp"
#include "session/model/state_file.hpp"

namespace qb::session::model {

class SessionStateWriter {
 public:
  // `path` is the full path of sessions.json; notices go to `report` (SessionStateFile's).
  explicit SessionStateWriter(std::filesystem::path path, SessionStateFile::Report report = {});

  // The document to start from (SessionStateFile::load), before anything is written.
  SavedState load();

  // Keeps `document` (saved_state_json) as the newest snapshot and returns its number. Called
  // while the lock that orders the changes is held.
  uint64_t take(Json document);
  // Returns once snapshot `number` or a newer one has been saved (or its save failed and was
  // reported, the file keeping its previous document). Waits while another caller writes, then
  // writes the newest snapshot unless one at least as new is already saved.
  void write_through(uint64_t number);

 private:
  std::mutex snapshot_mutex_;  // held only to hand a snapshot over
  std::optional<Json> newest_;
  uint64_t taken_ = 0;  // the number of the newest snapshot taken

  std::mutex write_mutex_;  // held across a save
  SessionStateFile file_;
  uint64_t saved_ = 0;  // the number of the newest snapshot saved (or tried)
};

}  // namespace qb::session::model
