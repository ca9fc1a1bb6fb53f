// Recording what a linked tab shows: JPEG screenshots over the link a few times a second,
// written as they come into "Recording {stamp}.mov" in the captures folder (numbered " 2", " 3"
// when that name is taken).
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/webtest/remote_run.hpp"
#include "core/webtest/tab_recorder.hpp"

namespace qb::core::webtest {

// A recording under way; dropping it stops the recorder, which still finishes the movie.
struct TabRecording {
  std::jthread task;
  std::future<TabMovie> movie;
  std::chrono::steady_clock::time_point started;
};

// Starts recording the run's tab at `fps` pictures a second (0 counts as 1, at most 10).
// "already recording; stop it first" while the slot holds one.
void remote_record_start(std::optional<TabRecording>& slot, const std::shared_ptr<RemoteRun>& run, unsigned fps);

struct StoppedRecording {
  std::filesystem::path video;
  uint64_t frames = 0;
  double seconds = 0;  // from the start to the stop
};

// Stops the recording and gives the movie, its frames and the seconds since the start. "not
// recording; use record_start first" for an empty slot; "nothing was recorded (the tab sent no
// frames)".
StoppedRecording remote_record_stop(std::optional<TabRecording>& slot);

}  // namespace qb::core::webtest
