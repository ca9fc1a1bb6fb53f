/*
 * Runs one tab recording on its own thread and hands the outcome back through a promise. The
 * caller's slot holds the thread, the future and the start time between start and stop, and a
 * filled slot means a recording is under way.
 */
#include "core/webtest/link_recording.hpp"

#include "core/webtest/captures.hpp"
#include "core/webtest/movie.hpp"
#include "platform/error.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

void remote_record_start(std::optional<TabRecording>& slot, const std::shared_ptr<RemoteRun>& run, unsigned fps) {
  if (slot) throw Error("already recording; stop it first");
  // The name is claimed now so that a second recording in the same second gets its own.
  const fs::path movie = claim_free_name(captures_dir(), "Recording " + capture_stamp(), ".mov", " ");
  const RecorderPace pace{recorder_tick(fps), 70};
  TabRecording recording;
  recording.started = std::chrono::steady_clock::now();
  std::promise<TabMovie> result;
  // The future must be taken before the promise moves into the thread below.
  recording.movie = result.get_future();
  recording.task = std::jthread([movie, pace, started = recording.started, session = extension_session(run),
                                 result = std::move(result)](std::stop_token stop) mutable {
    try {
      result.set_value(record_tab(movie, started, session, stop, pace));
    } catch (...) {
      // A movie file still empty after a failure is only the claimed name, so it is removed; one
      // with data is kept.
      std::error_code ec;
      if (fs::exists(movie, ec) && fs::file_size(movie, ec) == 0) fs::remove(movie, ec);
      // Rethrown so that the handlers can sort it by type.
      try {
        throw;
      } catch (const NothingRecorded&) {
        result.set_exception(std::make_exception_ptr(Error("nothing was recorded (the tab sent no frames)")));
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    }
  });
  slot = std::move(recording);
}

StoppedRecording remote_record_stop(std::optional<TabRecording>& slot) {
  if (!slot) throw Error("not recording; use record_start first");
  // The slot is emptied first, so a failed recording doesn't block the next start.
  TabRecording recording = std::move(*slot);
  slot.reset();
  // Measured before the join, which leaves out the time spent finishing the movie.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording.started).count();
  recording.task.request_stop();
  recording.task.join();
  try {
    // Rethrows here whatever the recording thread stored.
    TabMovie movie = recording.movie.get();
    return {std::move(movie.path), movie.frames, seconds};
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    Error failure(e.what());
    failure.context("the recording stopped");
    throw failure;
  }
}

}  // namespace qb::core::webtest
