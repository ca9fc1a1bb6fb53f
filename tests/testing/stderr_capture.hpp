// What a test's code prints on standard error, taken while the capture lasts. The capture ends
// with the object even when the test leaves early (a throw, a failed ASSERT), so the next capture
// in the same process does not find one still open.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qb::testing {

class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }

  // What was printed since the capture began; it ends the capture.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace qb::testing
