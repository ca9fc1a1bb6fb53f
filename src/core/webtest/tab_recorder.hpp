// Recording what a browser tab shows as a movie: a JPEG screenshot about ten times a second,
// written to the movie as it arrives, until stopped or for at most 30 minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest {

inline constexpr std::chrono::milliseconds kRecorderTick{100};
inline constexpr std::chrono::seconds kLongestRecording{1800};

// Width and height from the first start-of-frame marker; nothing for a short or broken image.
std::optional<std::pair<uint16_t, uint16_t>> jpeg_size(std::string_view jpeg);

// How often a recorder asks for a picture, and the JPEG quality it asks for.
struct RecorderPace {
  std::chrono::milliseconds tick = kRecorderTick;
  int quality = 80;
};

// The tick of a recording asked to take `fps` pictures a second: at least 1, at most 10.
std::chrono::milliseconds recorder_tick(unsigned fps);

// A finished movie and the number of frames in it.
struct TabMovie {
  std::filesystem::path path;
  uint64_t frames = 0;
};

// Runs on the caller's thread until `stop` is requested, a tick finds more than 30 minutes gone,
// the movie is full or the linked run has ended; then finishes the movie.
// Frames that cannot be taken, decoded or that differ in size from the first are skipped.
// NothingRecorded when no frame arrived (no file is made then).
TabMovie record_tab(const std::filesystem::path& movie, std::chrono::steady_clock::time_point start,
                                 const WdSession& session, std::stop_token stop, RecorderPace pace = {});

}  // namespace qb::core::webtest
