// The next start of a repeating schedule in Europe/Berlin, across both daylight-saving changes of
// 2026 (29 March: 02:00 to 03:00 is skipped; 25 October: 02:00 to 03:00 is shown twice), and the
// hour window.
#include <gtest/gtest.h>

#include "desktop/schedule/next_run.hpp"
#include "desktop/schedule/runner.hpp"
#include "desktop/schedule/schedule_fixture.hpp"

namespace qb::desktop::schedule::test {
namespace {

using NextRunTest = ScheduleTest;

std::string shown(std::optional<Time> t) { return t ? rfc3339_z(*t) : "none"; }

TEST_F(NextRunTest, FindsTheNextLocalOccurrence) {
  struct Case {
    Repeat repeat;
    const char* time_of_day;
    const char* after;
    const char* want;
  } cases[] = {
      // Friday 27 March 08:00 and 10:00 local (CET, +01:00).
      {Repeat::daily, "09:00", "2026-03-27T07:00:00Z", "2026-03-27T08:00:00Z"},
      {Repeat::daily, "09:00", "2026-03-27T09:00:00Z", "2026-03-28T08:00:00Z"},
      {Repeat::weekdays, "09:00", "2026-03-27T09:00:00Z", "2026-03-30T07:00:00Z"},
      {Repeat::weekdays, "9:05", "2026-03-28T09:00:00Z", "2026-03-30T07:05:00Z"},
      // Exactly at the time: strictly later only.
      {Repeat::daily, "09:00", "2026-03-27T08:00:00Z", "2026-03-28T08:00:00Z"},
      // The skipped hour moves to the next day; the hour after it is there.
      {Repeat::daily, "02:30", "2026-03-28T22:00:00Z", "2026-03-30T00:30:00Z"},
      {Repeat::daily, "03:00", "2026-03-28T22:00:00Z", "2026-03-29T01:00:00Z"},
      {Repeat::daily, "01:59", "2026-03-28T22:00:00Z", "2026-03-29T00:59:00Z"},
      // The repeated hour gives its first instant (CEST); once that has passed, the next day.
      {Repeat::daily, "02:30", "2026-10-24T22:00:00Z", "2026-10-25T00:30:00Z"},
      {Repeat::daily, "02:30", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {Repeat::daily, "03:00", "2026-10-24T22:00:00Z", "2026-10-25T02:00:00Z"},
      // Across the year's end.
      {Repeat::daily, "0:00", "2026-12-31T22:58:00Z", "2026-12-31T23:00:00Z"},
      {Repeat::daily, "23:59", "2026-12-31T22:59:30Z", "2027-01-01T22:59:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(next_run(c.repeat, c.time_of_day, utc(c.after))), c.want)
        << word(c.repeat) << " " << c.time_of_day << " after " << c.after;
}

TEST_F(NextRunTest, TimesOfDayThatDoNotReadGiveNone) {
  for (const char* text : {"25:00", "24:00", "09:60", "9.30", "09:30pm", "", ":30", "9:", "123:00", "09:005", " 9:00",
                           "9:00 ", "-1:00", "+9:00", "09:00:00"})
    EXPECT_FALSE(next_run(Repeat::daily, text, utc("2026-03-27T07:00:00Z"))) << text;
}

TEST_F(NextRunTest, HourWindows) {
  auto window = [](std::optional<uint32_t> from, std::optional<uint32_t> to) {
    Settings s;
    s.window_from = from;
    s.window_to = to;
    return s;
  };
  struct Case {
    Settings settings;
    std::vector<unsigned> allowed;
  } cases[] = {
      {window(9, 17), {9, 10, 11, 12, 13, 14, 15, 16}},
      {window(22, 6), {0, 1, 2, 3, 4, 5, 22, 23}},
      {window(8, 8), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {window(9, std::nullopt), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> allowed;
    for (unsigned h = 0; h < 24; ++h)
      if (hour_allowed(c.settings, h)) allowed.push_back(h);
    EXPECT_EQ(allowed, c.allowed) << c.settings.window_from.value_or(99) << "-" << c.settings.window_to.value_or(99);
  }
  // The local hour in summer and in winter.
  EXPECT_EQ(local_hour(utc("2026-07-01T06:59:59Z")), 8u);
  EXPECT_EQ(local_hour(utc("2026-12-01T07:00:00Z")), 8u);
}

}  // namespace
}  // namespace qb::desktop::schedule::test
