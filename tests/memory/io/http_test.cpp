// The memory's HTTP client settings and its status check.
#include <gtest/gtest.h>

#include "memory/io/http.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

using namespace std::chrono;

// Hands hand-built responses to check_http_status, which returns the 204 one and throws
// HttpStatusError for the failing ones, and reads back the timeouts of two clients from
// http_client.
TEST(MemoryHttp, StatusCheck) {
  HttpResponse ok;
  ok.status = 204;
  ok.body = "kept";
  EXPECT_EQ(io::check_http_status(ok, "x").body, "kept");

  HttpResponse missing;
  missing.status = 404;
  missing.body = "no such key";
  try {
    io::check_http_status(missing, "download");
    FAIL();
  } catch (const io::HttpStatusError& e) {
    EXPECT_EQ(e.message(), "download: HTTP 404 Not Found: no such key");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.what_text, "download");
  }

  HttpResponse broken;
  broken.status = 500;
  broken.body = "partial";
  broken.body_error = "connection closed";
  // A set body_error keeps the body out of the message: "partial" is dropped and the text ends
  // with the colon and space.
  EXPECT_EQ(error_of([&] { io::check_http_status(broken, "put"); }), "put: HTTP 500 Internal Server Error: ");

  HttpResponse long_body;
  long_body.status = 502;
  for (int i = 0; i < 1000; ++i) long_body.body += "\u00e9";
  try {
    io::check_http_status(long_body, "get");
    FAIL();
  } catch (const io::HttpStatusError& e) {
    EXPECT_EQ(e.body.size(), 600u);  // 300 two-byte characters
  }
}

TEST(MemoryHttp, ClientTimeouts) {
  auto slow = io::http_client(seconds(90));
  EXPECT_EQ(slow.options().total_timeout, milliseconds(90'000));
  EXPECT_EQ(slow.options().connect_timeout, milliseconds(4'000));
  auto quick = io::http_client(seconds(2));
  // In both cases the connect timeout is the smaller of 4 s and the total: 90 s gives 4 s, while 2
  // s pulls it down to 2 s.
  EXPECT_EQ(quick.options().total_timeout, milliseconds(2'000));
  EXPECT_EQ(quick.options().connect_timeout, milliseconds(2'000));
}

}  // namespace
}  // namespace qb::memory::test
