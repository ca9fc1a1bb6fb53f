/*
 * Writes times as text, reads them back and finds the local clock's offset from UTC. Every writer
 * ends in append_date, and those that show a clock time pass through the TimeMarks form of
 * time_text, which the others call with fixed marks, digits and offset. parse_time tries a plain
 * count of seconds first, then a date and time read step by step through Cursor; both paths check
 * the range before from_unix_seconds builds the nanosecond value.
 */
#include "platform/time.hpp"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>
#include <limits>

namespace qb {
namespace chr = std::chrono;

Time now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

namespace {
// `value` (0 to 10^width - 1) in `width` digits, leading zeros included.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[9];
  // Filled from the right: 7 in width 2 puts '7' in digits[1], then '0' in digits[0]. The buffer
  // limits `width` to 9.
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<size_t>(width));
}

// "2026-03-01" with `mark` between the year, month and day, appended to `out`. Listings write
// thousands of times a reply: digits are put down directly.
void append_date(std::string& out, chr::sys_days day, std::string_view mark) {
  const chr::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) append_digits(out, static_cast<unsigned>(year), 4);
  else fmt::format_to(std::back_inserter(out), "{:04}", year);
  out += mark;
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += mark;
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}
}  // namespace

std::string time_text(Time t, const TimeMarks& marks, TimeDigits digits, std::string_view offset) {
  // floor, not truncation, keeps the time of day from going negative before 1970: one nanosecond
  // before the epoch is 23:59:59.999999999 on 1969-12-31.
  auto day = chr::floor<chr::days>(t);
  chr::hh_mm_ss<chr::nanoseconds> hms{t - day};
  std::string text;
  text.reserve(32);
  append_date(text, day, marks.date);
  text += marks.between;
  append_digits(text, static_cast<unsigned>(hms.hours().count()), 2);
  text += marks.time;
  append_digits(text, static_cast<unsigned>(hms.minutes().count()), 2);
  if (digits != TimeDigits::minutes) {
    text += marks.time;
    append_digits(text, static_cast<unsigned>(hms.seconds().count()), 2);
  }
  const auto nanos = static_cast<unsigned>(hms.subseconds().count());
  auto fraction = [&](unsigned value, int width) {
    text += '.';
    append_digits(text, value, width);
  };
  // Division cuts the fraction off without rounding, so 999999999 ns gives ".999" and never has to
  // carry into the seconds already written.
  if (digits == TimeDigits::millis) {
    fraction(nanos / 1000000, 3);
  } else if (digits == TimeDigits::micros) {
    fraction(nanos / 1000, 6);
  } else if (digits == TimeDigits::shortest && nanos != 0) {
    // The coarsest unit that divides evenly wins: 120000 ns is no whole number of milliseconds but
    // is 120 microseconds, hence ".000120".
    if (nanos % 1000000 == 0) fraction(nanos / 1000000, 3);
    else if (nanos % 1000 == 0) fraction(nanos / 1000, 6);
    else fraction(nanos, 9);
  }
  text += offset;
  return text;
}

std::string time_text(Time t, char separator, TimeDigits digits, std::string_view offset) {
  // The view points at the parameter itself, which lives until the call has returned its own
  // string.
  return time_text(t, TimeMarks{.between = std::string_view(&separator, 1)}, digits, offset);
}

std::string local_time_text(Time t, const TimeMarks& marks, TimeDigits digits) {
  // The shifted value is no longer a true UTC instant; it only makes the UTC calendar arithmetic
  // print local fields.
  return time_text(t + local_utc_offset(t), marks, digits, "");
}

std::string date_text(Time t) {
  std::string out;
  append_date(out, chr::floor<chr::days>(t), "-");
  return out;
}

std::string rfc3339_text(Time t) { return time_text(t, 'T', TimeDigits::shortest, "+00:00"); }
std::string store_time_text(Time t) { return time_text(t, ' ', TimeDigits::shortest, "+00:00"); }
std::string rfc3339_z(Time t) { return time_text(t, 'T', TimeDigits::seconds, "Z"); }

std::chrono::seconds local_utc_offset(Time t) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds(t));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return std::chrono::seconds(local.tm_gmtoff);
}

// Rounds towards the past: half a second before the epoch is -1, not 0.
int64_t unix_seconds(Time t) { return chr::floor<chr::seconds>(t).time_since_epoch().count(); }
namespace {
// Time counts nanoseconds in 64 bits: about 292 years either side of 1970. Texts outside that
// (years before 1678 or after 2261) read as no time; counts of seconds beyond it saturate.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
bool representable(int64_t seconds) { return seconds >= -kMaxSeconds && seconds <= kMaxSeconds; }
}  // namespace

Time from_unix_seconds(int64_t seconds) {
  // Clamped while still in seconds, since the conversion to nanoseconds would overflow 64 bits.
  return Time{chr::seconds{std::clamp(seconds, -kMaxSeconds, kMaxSeconds)}};
}

namespace {

// A reading position in `s`. A step that matches moves `i` past what it read and one that fails
// leaves `i` alone, so steps can be chained with || and alternatives tried in turn.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  // `out` may hold a partial number after a failure; use it only when this returns true.
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

}  // namespace

std::optional<Time> parse_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A whole number of seconds.
  bool all_digits = true;
  for (size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (k == 0 && c == '-' && text.size() > 1))) all_digits = false;
  }
  // Eighteen characters always fit in 64 bits, so stoll cannot throw for overflow. A longer run of
  // digits falls through and fails at the first '-' of the date. "2026" is therefore 2026 seconds
  // after the epoch, not a year.
  if (all_digits && text.size() <= 18) {
    const int64_t seconds = std::stoll(std::string(text));
    if (!representable(seconds)) return std::nullopt;
    return from_unix_seconds(seconds);
  }

  Cursor c{text};
  int y, mo, d, h, mi, sec;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d)) return std::nullopt;
  if (!c.eat('T') && !c.eat(' ') && !c.eat('t')) return std::nullopt;
  if (!c.digits(2, h) || !c.eat(':') || !c.digits(2, mi) || !c.eat(':') || !c.digits(2, sec)) return std::nullopt;
  long long nanos = 0;
  if (c.eat('.')) {
    int digits = 0;
    while (c.i < text.size() && std::isdigit(static_cast<unsigned char>(text[c.i]))) {
      if (digits == 9) return std::nullopt;
      nanos = nanos * 10 + (text[c.i] - '0');
      ++digits;
      ++c.i;
    }
    if (digits == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".25" gives 25, then seven more tens make 250000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (c.eat('Z') || c.eat('z')) {
  } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    int sign = text[c.i] == '-' ? -1 : 1;
    ++c.i;
    int oh, om;
    if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else if (!c.done()) {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)}, chr::day{static_cast<unsigned>(d)}};
  // Refuses dates such as 30 February before sys_days converts them. A second of 60 is let through
  // and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:30+01:00 has offset_minutes 60 and becomes 09:30.
  const int64_t seconds = (chr::sys_days{ymd}.time_since_epoch() + chr::hours{h} + chr::minutes{mi} +
                           chr::seconds{sec} - chr::minutes{offset_minutes})
                              .count();
  if (!representable(seconds)) return std::nullopt;
  // The fraction counts forward even before 1970, matching the floor in time_text. kMaxSeconds
  // stops one second short of the limit, which leaves room for it.
  return from_unix_seconds(seconds) + chr::nanoseconds{nanos};
}

}  // namespace qb
