// The session loader: builds the SessionManager from the data folder at start (sessions.json,
// with its backup and damaged-file handling, and the trusted folders), every saved session live
// again but `stopped` with no program, then starts the two background threads (the session
// watcher and the title upkeep), each holding the manager only weakly.
#pragma once

#include <filesystem>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// What the desktop (or a test) adds to the data folder. `state_file`, `trusted_folders` and
// `emit` are filled by load_sessions.
struct LoadOptions {
  std::shared_ptr<live::Grading> grading;
  std::shared_ptr<live::Worktrees> worktrees;
  async::ThreadGroup::Maker make_thread;
  model::SessionStateFile::Report report;
};

// Never fails: an unreadable state gives an empty registry (the state file reports why).
live::SessionManager load_sessions(const std::filesystem::path& data_dir, live::EventSink emit, LoadOptions options = {});

}  // namespace qb::session::runtime
