// WebDriver replies as servers send them: any status and body either gives the reply's value or
// fails with an error of ours, never anything else.
#include "core/webtest/webdriver.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "platform/net/http_client.hpp"

QB_FUZZ_TARGET(webdriver_reply) {
  if (input.size() < 2) return;
  qb::HttpResponse response;
  // The first two bytes choose the status (100-611) and whether the body arrived whole.
  response.status = 100 + (static_cast<unsigned char>(input[0]) * 2 + (static_cast<unsigned char>(input[1]) & 1)) % 512;
  if (input[1] & 2) response.body_error = "connection closed";
  response.body = std::string(input.substr(2));
  try {
    qb::core::webtest::read_webdriver_reply(response);
  } catch (const qb::Error&) {
  }
}
