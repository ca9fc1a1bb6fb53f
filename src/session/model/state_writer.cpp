#include "session/model/state_writer.hpp"

#include <utility>

namespace qb::session::model {

SessionStateWriter::SessionStateWriter(std::filesystem::path path, SessionStateFile::Report report)
    : file_(std::move(path), std::move(report)) {}

SavedState SessionStateWriter::load() {
  std::lock_guard lock(write_mutex_);
  return file_.load();
}

uint64_t SessionStateWriter::take(Json document) {
  std::lock_guard lock(snapshot_mutex_);
  newest_ = std::move(document);
  return ++taken_;
}

void SessionStateWriter::write_through(uint64_t number) {
  std::lock_guard write(write_mutex_);
  if (saved_ >= number) return;
  // Nobody has saved `number` yet, so the newest snapshot, at least as new, is still here.
  Json document;
  uint64_t newest = 0;
  {
    std::lock_guard lock(snapshot_mutex_);
    document = std::move(*newest_);
    newest_.reset();
    newest = taken_;
  }
  file_.save(document);
  saved_ = newest;
}

}  // namespace qb::session::model
