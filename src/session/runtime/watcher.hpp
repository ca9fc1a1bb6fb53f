// The session watcher: one background thread that keeps terminal-mode sessions' state current
// while nothing else reports it. Every 300 ms it reads each terminal agent's screen for its
// status (ready, busy, waiting) and the menu question it asks, and it watches the size of each
// agent's own transcript so viewers learn when it changed. Chat sessions follow their streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

inline constexpr std::chrono::milliseconds kWatchTick{300};
// The discovery pass runs on every this many ticks.
inline constexpr uint64_t kDiscoveryEvery = 5;

// The thread body: ticks until the manager is gone or shut down. Holds the manager only weakly
// (strongly for the length of one tick).
void run_session_watcher(std::weak_ptr<live::ManagerState> manager, std::shared_ptr<live::StopSignal> stop);

}  // namespace qb::session::runtime
