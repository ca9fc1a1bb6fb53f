// Swipes and scrolls, back and hideKeyboard: the phone commands, which also reach a desktop page.
#include <cmath>
#include <thread>

#include "core/webtest/cdp.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/runner/arms.hpp"
#include "platform/text/quoted.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::runner {

namespace {

// Pixels an element swipe travels when the command's value is blank; a screen swipe falls back to
// half the screen instead.
constexpr int64_t kElementDistance = 150;

// The finger's direction as a unit step, with y growing downwards. Scroll names are the reverse of
// the finger: to scroll down the finger moves up, so scrollDown shares {0, -1} with swipeUp. A
// name not tested here counts as a downward swipe.
std::pair<int64_t, int64_t> swipe_direction(std::string_view name) {
  if (name == "swipeLeft") return {-1, 0};
  if (name == "swipeRight") return {1, 0};
  if (name == "swipeUp" || name == "scrollDown") return {0, -1};
  return {0, 1};  // swipeDown, scrollUp
}

// Casting a double outside the int64 range is undefined, so both ends are clamped first. The bound
// is 2^63, one past INT64_MAX, hence `>=`.
int64_t saturated_round(double d) {
  if (std::isnan(d)) return 0;
  d = std::round(d);
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return int64_t(d);
}

// Products and sums of distances saturate rather than wrap.
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}
int64_t add(int64_t a, int64_t b) {
  int64_t r;
  // A sum can only overflow when both operands have the same sign, so the sign of b alone picks
  // the end.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// Centres the swipe on the screen by starting half the travel before the middle. On a 400x800
// screen, swipeUp with a blank value gives distance 400 and travel_y -400, so the finger goes from
// (200, 600) to (200, 200).
void screen_swipe(const CommandCall& call) {
  RunnerContext& c = call.context;
  auto [dx, dy] = swipe_direction(call.name);
  auto [width, height] = viewport_size(c.session, c.native);
  int64_t extent = dx == 0 ? height : width;
  int64_t distance = parse_distance(call.value, extent, extent / 2);
  int64_t travel_x = mul(distance, dx), travel_y = mul(distance, dy);
  // Halving before negating matters: a saturated travel can be INT64_MIN, which has no positive
  // counterpart.
  int64_t from_x = add(width / 2, -(travel_x / 2)), from_y = add(height / 2, -(travel_y / 2));
  if (c.session.ios && !c.native) {
    try {
      Json args = {{"duration", 0.3}, {"fromX", from_x}, {"fromY", from_y},
                   {"toX", add(from_x, travel_x)}, {"toY", add(from_y, travel_y)}};
      execute_script(c.session, "mobile: dragFromToForDuration", Json::array({args}));
      return;
    } catch (const std::exception&) {
      // Not every driver knows the drag command; the W3C gesture below does the same.
    }
  }
  touch_swipe(c.session, "viewport", from_x, from_y, travel_x, travel_y);
}

void element_swipe(const CommandCall& call) {
  RunnerContext& c = call.context;
  // Named values, not a structured binding: the lambda below captures them.
  const std::pair<int64_t, int64_t> direction = swipe_direction(call.name);
  const int64_t dx = direction.first, dy = direction.second;
  int64_t distance;
  // Only a percentage needs the screen size, so a pixel distance skips that query. The distance is
  // parsed before the element is looked up, so a bad value fails at once and is not retried.
  if (trim_white_space(call.value).ends_with('%')) {
    auto [width, height] = viewport_size(c.session, c.native);
    distance = parse_distance(call.value, dx == 0 ? height : width, kElementDistance);
  } else {
    distance = parse_distance(call.value, std::nullopt, kElementDistance);
  }
  read_with_retry(c, call.command, call.target, [&](const std::string& e) {
    touch_swipe(c.session, element_json(e), 0, 0, mul(distance, dx), mul(distance, dy));
  });
}

}  // namespace

// Blank text gives the fallback, "50%" of an extent of 800 gives 400, and "-20" gives -20, which
// reverses the swipe. Anything else throws an Error that quotes the text.
int64_t parse_distance(std::string_view text, std::optional<int64_t> extent, int64_t fallback) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return fallback;
  if (t.ends_with('%')) {
    std::string number(trim_white_space(t.substr(0, t.size() - 1)));
    double percent = 0;
    size_t used = 0;
    bool ok = !number.empty() && !std::isspace(static_cast<unsigned char>(number[0]));
    if (ok) {
      try {
        // stod stops at the first character it cannot use and reports the position in `used`;
        // comparing that with the full length rejects "50px%" instead of reading it as 50.
        percent = std::stod(number, &used);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    // Only a plain decimal number: no hexadecimal, infinity or not-a-number words.
    if (ok && (used != number.size() || number.find_first_of("xXnN") != std::string::npos)) ok = false;
    if (!ok) {
      Error e("invalid float literal");
      e.context(fmt::format("bad distance {}", quote_name(text)));
      throw e;
    }
    if (!extent) fail("a % distance needs the screen size");
    return saturated_round(double(*extent) * percent / 100.0);
  }
  std::string_view digits = t;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::optional<std::string> problem;
  uint64_t n = 0;
  if (digits.empty()) problem = "invalid digit found in string";
  for (char ch : digits) {
    if (problem) break;
    if (ch < '0' || ch > '9') problem = "invalid digit found in string";
    else if (__builtin_mul_overflow(n, uint64_t(10), &n) || __builtin_add_overflow(n, uint64_t(ch - '0'), &n))
      problem = negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  // The magnitude is gathered unsigned because a negative number may reach 2^63, one more than a
  // positive one.
  if (!problem && n > uint64_t(INT64_MAX) + (negative ? 1 : 0))
    problem = negative ? "number too small to fit in target type" : "number too large to fit in target type";
  if (problem) {
    Error e(*problem);
    e.context(fmt::format("distance must be pixels or N%, got {}", quote_name(text)));
    throw e;
  }
  // Negating while still unsigned keeps INT64_MIN free of signed overflow.
  return negative ? int64_t(0 - n) : int64_t(n);
}

void swipe_toward(const CommandCall& call) {
  if (trim_white_space(call.target).empty()) return screen_swipe(call);
  element_swipe(call);
}

void go_back(const CommandCall& call) {
  const WdSession& s = call.context.session;
  if (s.link) {
    // history.back() only queues the navigation, so without the pause the wait below could find
    // the old page still loaded and return too early.
    cdp_evaluate(*s.link, "history.back();");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wait_page_loaded(*s.link, std::chrono::seconds(60));
    return;
  }
  webdriver_post(s, "/back", Json::object());
}

// Tries the plain command first and then offers key names to press. Only the second attempt's
// failure reaches the caller; a linked browser is refused before either.
void hide_keyboard(const CommandCall& call) {
  const WdSession& s = call.context.session;
  if (s.link) throw unsupported_on_remote("hideKeyboard");
  try {
    execute_script(s, "mobile: hideKeyboard", Json::array({Json::object()}));
    return;
  } catch (const std::exception&) {
    // Some keyboards only go with one of their own keys.
  }
  Json keys = Json::array({"Done", "Search", "Return", "return", "Go", "Next"});
  execute_script(s, "mobile: hideKeyboard", Json::array({{{"keys", keys}}}));
}

}  // namespace qb::core::webtest::runner
