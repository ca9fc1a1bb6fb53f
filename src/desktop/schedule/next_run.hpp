// Local time for schedules: the next start of a repeating schedule and the local hour, through
// the C library's time-zone rules (TZ). Daylight-saving gaps and folds are found by checking
// which instants show a given local time.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/schedule/records.hpp"
#include "platform/time.hpp"

namespace qb::desktop::schedule {

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
};
// "H:MM"/"HH:MM" on a 24-hour clock (one or two digits each, nothing else); nothing otherwise.
std::optional<TimeOfDay> read_time_of_day(std::string_view text);

// The first instant strictly after `after` at `time_of_day` local time, on one of the ten local
// dates from the date of `after` on (weekdays: Monday to Friday only). A local time that the
// date skips is passed over; one that it shows twice gives the earlier instant. Nothing when the
// time of day does not read or no date gives an instant.
std::optional<Time> next_run(Repeat repeat, std::string_view time_of_day, Time after);

// The local hour (0 to 23) at `t`.
unsigned local_hour(Time t);

}  // namespace qb::desktop::schedule
