#include "core/webtest/tab_recorder.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/webtest/movie.hpp"
#include "core/webtest/page.hpp"
#include "platform/text/base64.hpp"

namespace qb::core::webtest {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t elapsed_ms(Clock::time_point start) {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One screenshot as JPEG bytes, or nothing when it cannot be had.
std::optional<std::string> capture(const WdSession& session, int quality) {
  Json answer;
  try {
    answer = cdp_execute(session, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", quality}});
  } catch (const Detached&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;
  }
  // An answer without a picture is no frame (an empty one would go into the movie as one).
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_string()) return std::nullopt;
  std::optional<std::string> jpeg = base64_decode(answer["data"].get<std::string>());
  if (!jpeg || jpeg->empty()) return std::nullopt;
  return jpeg;
}

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> jpeg_size(std::string_view jpeg) {
  if (jpeg.size() < 12) return std::nullopt;
  auto byte = [&](size_t i) { return uint8_t(jpeg[i]); };
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (byte(at) != 0xFF) return std::nullopt;
    uint8_t marker = byte(at + 1);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (at + 9 > jpeg.size()) return std::nullopt;
      uint16_t height = uint16_t(byte(at + 5) << 8 | byte(at + 6));
      uint16_t width = uint16_t(byte(at + 7) << 8 | byte(at + 8));
      return std::make_pair(width, height);
    }
    at += 2 + size_t(byte(at + 2) << 8 | byte(at + 3));
  }
  return std::nullopt;
}

std::chrono::milliseconds recorder_tick(unsigned fps) {
  const unsigned rate = fps == 0 ? 1 : std::min(fps, 10u);
  return std::chrono::milliseconds(1000 / rate);
}

TabMovie record_tab(const std::filesystem::path& movie, Clock::time_point start, const WdSession& session,
                                 std::stop_token stop, RecorderPace pace) {
  std::optional<MovieWriter> writer;
  std::mutex lock;
  std::condition_variable_any woken;
  Clock::time_point next_tick = Clock::now();  // the first tick comes at once
  for (;;) {
    {
      std::unique_lock guard(lock);
      if (woken.wait_until(guard, stop, next_tick, [] { return false; }) || stop.stop_requested()) break;
    }
    // Ticks missed while a capture ran are skipped, not made up.
    next_tick += pace.tick;
    if (next_tick < Clock::now()) next_tick = Clock::now() + pace.tick;
    if (Clock::now() - start > kLongestRecording) break;
    if (session.link && session.link->closed_reason()) break;
    const uint32_t frame_time = elapsed_ms(start);
    std::optional<std::string> jpeg;
    try {
      jpeg = capture(session, pace.quality);
    } catch (const Detached&) {
      break;  // the linked run has ended: keep what was recorded
    }
    if (!jpeg) continue;
    auto [width, height] = jpeg_size(*jpeg).value_or(std::make_pair(uint16_t(1280), uint16_t(800)));
    if (!writer) {
      writer.emplace(MovieWriter::create(movie, width, height));
    } else if (width != writer->width() || height != writer->height()) {
      continue;
    }
    try {
      writer->append_frame(*jpeg, frame_time);
    } catch (const Error&) {
      break;  // too large, or the disk refused: finish with the frames so far
    }
  }
  if (!writer) throw NothingRecorded();
  MovieWriter finished = std::move(*writer);
  writer.reset();
  const uint64_t frames = finished.sizes().size();
  return {frames_to_movie(std::move(finished), elapsed_ms(start)), frames};
}

}  // namespace qb::core::webtest
