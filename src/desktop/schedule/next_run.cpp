/*
 * Finds local wall-clock times by trial: a date and time are first taken as if they were UTC, then
 * shifted by offsets in force nearby, and a candidate counts only if converting it back shows the
 * same time. next_run walks the local dates forward and takes the first such instant after the
 * given one.
 */
#include "desktop/schedule/next_run.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace qb::desktop::schedule {

namespace chr = std::chrono;

namespace {

struct tm local_fields(time_t t) {
  struct tm local {};
  ::localtime_r(&t, &local);
  return local;
}

// The earliest instant whose local time is that date at h:m:00, or nothing in a gap. The
// offsets in force a day either side cover any change of offset on that date.
std::optional<time_t> local_instant(chr::year_month_day date, int hour, int minute) {
  const time_t as_utc = chr::system_clock::to_time_t(chr::sys_days{date}) + hour * 3600 + minute * 60;
  std::optional<time_t> best;
  for (time_t probe : {as_utc - 86400, as_utc - 43200, as_utc, as_utc + 43200, as_utc + 86400}) {
    // For 09:00 in a zone two hours ahead, as_utc is 09:00Z and the offset 7200, so the candidate
    // is 07:00Z, which shows 09:00 again.
    const time_t candidate = as_utc - local_fields(probe).tm_gmtoff;
    const struct tm shown = local_fields(candidate);
    // When clocks jump from 02:00 to 03:00, the candidates for 02:30 show 01:30 or 03:30, so none
    // is kept.
    if (shown.tm_year + 1900 == static_cast<int>(date.year()) &&
        shown.tm_mon + 1 == static_cast<int>(static_cast<unsigned>(date.month())) &&
        shown.tm_mday == static_cast<int>(static_cast<unsigned>(date.day())) && shown.tm_hour == hour &&
        shown.tm_min == minute && shown.tm_sec == 0)
      best = best ? std::min(*best, candidate) : candidate;
  }
  return best;
}

bool read_digits(std::string_view text, int& value) {
  if (text.empty() || text.size() > 2) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<TimeOfDay> read_time_of_day(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  TimeOfDay t;
  // A second colon or trailing text lands in the minute part and fails the digit check: "9:5"
  // reads as 09:05, "9:05:00" as nothing.
  if (!read_digits(text.substr(0, colon), t.hour) || !read_digits(text.substr(colon + 1), t.minute)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

std::optional<Time> next_run(Repeat repeat, std::string_view time_of_day, Time after) {
  const auto at = read_time_of_day(time_of_day);
  if (!at) return std::nullopt;
  const auto after_seconds = static_cast<time_t>(unix_seconds(after));
  const struct tm today = local_fields(after_seconds);
  // Stepping over calendar days instead of adding 86400 seconds keeps the date right across days
  // of 23 or 25 hours.
  const chr::sys_days first{chr::year{today.tm_year + 1900} / (today.tm_mon + 1) / today.tm_mday};
  // For weekdays at 09:00 asked on a Friday evening, k = 0 has passed, 1 and 2 are the weekend,
  // and 3 gives Monday.
  for (int k = 0; k < 10; ++k) {
    const chr::sys_days day = first + chr::days{k};
    const chr::weekday wd{day};
    if (repeat == Repeat::weekdays && (wd == chr::Saturday || wd == chr::Sunday)) continue;
    const auto instant = local_instant(chr::year_month_day{day}, at->hour, at->minute);
    if (!instant) continue;
    const Time t = from_unix_seconds(*instant);
    if (t > after) return t;
  }
  return std::nullopt;
}

unsigned local_hour(Time t) {
  const auto seconds = static_cast<time_t>(unix_seconds(t));
  return static_cast<unsigned>(local_fields(seconds).tm_hour);
}

}  // namespace qb::desktop::schedule
