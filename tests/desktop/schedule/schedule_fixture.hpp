// A schedule cache of its own for each test, in a temporary data folder, with local time in
// Europe/Berlin (so daylight-saving changes can be placed exactly).
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <optional>

#include "desktop/schedule/cache.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::schedule::test {

class ScheduleTest : public ::testing::Test {
 protected:
  ScheduleTest() {
    env.set("TZ", "Europe/Berlin");
    ::tzset();
  }
  ~ScheduleTest() override {
    env.set("TZ", saved_tz);
    ::tzset();
  }

  // A UTC instant written "2026-03-27T08:00:00Z".
  static Time utc(const char* text) { return *parse_time(text); }
  std::filesystem::path file() const { return dir.path() / "schedules.json"; }

  qb::testing::TempDir dir;
  qb::testing::ScopedEnv env;
  std::optional<std::string> saved_tz = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
  // When set, how many more times the data folder is found; after that it is not.
  std::optional<int> folder_lookups_left;
  ScheduleCache cache{[this] {
    if (folder_lookups_left && (*folder_lookups_left)-- <= 0) throw Error("cannot find home directory");
    return dir.path();
  }};
};

}  // namespace qb::desktop::schedule::test
