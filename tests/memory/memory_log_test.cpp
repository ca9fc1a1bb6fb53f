// The memory log, the time texts of the memory code and the HTTP status check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "memory/memory_log.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

using namespace std::chrono;

// Covers the small helpers around the memory log: time texts built from whole seconds plus
// nanoseconds, lines appended to memory.log, the HTTP status check, and the client timeouts.
// Logging is treated as best effort, so its failure tests expect silence, whereas the status check
// is expected to throw an error carrying the status, the action and a shortened body.
Time at(int64_t unix_secs, int64_t nanos) { return Time(seconds(unix_secs)) + nanoseconds(nanos); }

TEST(MemoryLog, TimeTexts) {
  // 2025-03-01T08:09:10Z
  constexpr int64_t t = 1740816550;
  // Fractions are cut, not rounded: one nanosecond before the next second still prints :10.
  EXPECT_EQ(format_rfc3339(at(t, 999'999'999), SecondsForm::whole), "2025-03-01T08:09:10Z");
  EXPECT_EQ(format_rfc3339(at(t, 123'456'789), SecondsForm::micros), "2025-03-01T08:09:10.123456Z");
  EXPECT_EQ(format_rfc3339(at(t, 0), SecondsForm::micros), "2025-03-01T08:09:10.000000Z");
  // This form prints 0, 3, 6 or 9 fraction digits, the fewest that hold the value without loss.
  EXPECT_EQ(format_rfc3339_utc(at(t, 123'456'000)), "2025-03-01T08:09:10.123456+00:00");
  EXPECT_EQ(format_rfc3339_utc(at(t, 500'000'000)), "2025-03-01T08:09:10.500+00:00");
  EXPECT_EQ(format_rfc3339_utc(at(t, 0)), "2025-03-01T08:09:10+00:00");
  EXPECT_EQ(format_rfc3339_utc(at(t, 1)), "2025-03-01T08:09:10.000000001+00:00");
  // Before 1970 the fraction is still cut towards the earlier second.
  EXPECT_EQ(format_rfc3339(at(-1, 500'000'000), SecondsForm::whole), "1969-12-31T23:59:59Z");
}

TEST(MemoryLog, AppendsLinesAndCreatesHome) {
  qb::testing::TempDir dir;
  settings::MemoryConfig config;
  // Two folder levels do not exist yet, so the logger has to create both.
  config.home = dir / "not" / "yet";
  memory_log(config, "first");
  memory_log(config, "second line");
  std::string text = qb::testing::read_file(config.home / "memory.log");
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = text.substr(0, nl);
  // Twenty characters of time, a space and "first". The time ends in "Z" at index 19, where the
  // next check starts.
  EXPECT_EQ(first.size(), 20u + 1 + 5);
  EXPECT_EQ(first.substr(19, 7), "Z first");
  EXPECT_TRUE(text.ends_with("Z second line\n"));
}

TEST(MemoryLog, NeverFails) {
  qb::testing::TempDir dir;
  settings::MemoryConfig config;
  config.home = dir.path();
  qb::testing::write_file(dir / "memory.log", "");
  ::chmod((dir / "memory.log").c_str(), 0444);
  // Root may write to a file despite its read-only mode, so the check makes sense for other users
  // only.
  if (::geteuid() != 0) {
    memory_log(config, "dropped");
    EXPECT_EQ(qb::testing::read_file(dir / "memory.log"), "");
  }
  // A home below a regular file cannot be created.
  config.home = dir / "memory.log" / "sub";
  // Passes when nothing is thrown.
  memory_log(config, "dropped too");
}

TEST(MemoryLog, HttpStatus) {
  HttpResponse ok;
  ok.status = 204;
  ok.body = "kept";
  EXPECT_EQ(check_http_status(ok, "x").body, "kept");

  HttpResponse missing;
  missing.status = 404;
  missing.body = "no such key";
  try {
    check_http_status(missing, "download");
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.message(), "download: HTTP 404 Not Found: no such key");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.what_text, "download");
  }

  HttpResponse broken;
  broken.status = 500;
  broken.body = "partial";
  broken.body_error = "connection closed";
  // When reading the body failed, the partial text is left out and the message ends after the
  // colon.
  EXPECT_EQ(error_of([&] { check_http_status(broken, "put"); }), "put: HTTP 500 Internal Server Error: ");

  HttpResponse long_body;
  long_body.status = 502;
  // The character takes two bytes in UTF-8, which shows that the limit counts characters and does
  // not split one.
  for (int i = 0; i < 1000; ++i) long_body.body += "\u00e9";
  try {
    check_http_status(long_body, "get");
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.body.size(), 600u);  // 300 two-byte characters
  }
}

TEST(MemoryLog, ClientTimeouts) {
  auto slow = http_client(seconds(90));
  EXPECT_EQ(slow.options().total_timeout, milliseconds(90'000));
  // Connecting gets at most 4 seconds and never more than the total: 90 gives 4, 2 gives 2.
  EXPECT_EQ(slow.options().connect_timeout, milliseconds(4'000));
  auto quick = http_client(seconds(2));
  EXPECT_EQ(quick.options().total_timeout, milliseconds(2'000));
  EXPECT_EQ(quick.options().connect_timeout, milliseconds(2'000));
}

}  // namespace
}  // namespace qb::memory::test
