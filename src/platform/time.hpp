// Time stamps: the one writer and reader of time texts. All times are UTC with
// nanosecond precision, taken from the system clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time (system clock, full precision).
Time now();

// How many digits a time text carries after the minutes.
enum class TimeDigits {
  minutes,   // "09:30"
  seconds,   // "09:30:05"
  shortest,  // "09:30:05", then ".250", ".000120" or ".000001500" only when there is a fraction
  millis,    // "09:30:05.250": always three fraction digits
  micros,    // "09:30:05.250000": always six fraction digits
};
// The marks between the parts of a time text; the defaults are RFC 3339's ("2026-03-01T09:30:05").
struct TimeMarks {
  std::string_view date = "-";     // between year, month and day
  std::string_view between = "T";  // between the date and the time
  std::string_view time = ":";     // between hours, minutes and seconds
};
// The one time-text writer: date, time with `digits`, then `offset` as given ("+00:00", "Z" or
// nothing), with `marks` between the parts. The forms below are its common uses.
std::string time_text(Time t, const TimeMarks& marks, TimeDigits digits, std::string_view offset);
// With RFC 3339's marks and `separator` between the date and the time.
std::string time_text(Time t, char separator, TimeDigits digits, std::string_view offset);
// The computer's wall-clock time at `t` (its time zone, daylight saving included), written as
// time_text writes it, with no offset: "2026-03-01 10:30" for 09:30 UTC in winter in Berlin.
std::string local_time_text(Time t, const TimeMarks& marks, TimeDigits digits);
// "2026-03-01": the UTC date of `t`.
std::string date_text(Time t);

// "2026-03-01T09:30:05.250+00:00": "T", a fraction of 3, 6 or 9 digits only when not zero
// (the shortest that holds the nanoseconds exactly), always "+00:00", never "Z".
std::string rfc3339_text(Time t);
// "2026-03-01 09:30:05.250+00:00": the store's time-stamp columns; as rfc3339_text with a space.
std::string store_time_text(Time t);
// "2026-03-01T09:30:05Z": whole seconds and "Z", for records that keep plain RFC 3339.
std::string rfc3339_z(Time t);

// Reads a time text: date, "T" or one space, time with an optional fraction (1 to 9 digits), then
// "Z" or a "+hh:mm"/"-hh:mm" offset (the store form may omit the offset, meaning UTC); or a whole
// number of seconds since the epoch. Nothing else.
std::optional<Time> parse_time(std::string_view text);

// How far the computer's clock on the wall (its time zone, daylight saving included) was ahead
// of UTC at `t`: local time is t plus this.
std::chrono::seconds local_utc_offset(Time t);

// Seconds since the epoch.
int64_t unix_seconds(Time t);
Time from_unix_seconds(int64_t seconds);

}  // namespace qb
