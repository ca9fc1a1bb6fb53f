// URLs as the relay settings read them: any text is parsed or refused with a reason, and a URL
// that parses writes a text that parses again to itself.
#include "platform/net/url.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(url) {
  qb::Url url;
  try {
    url = qb::parse_url(input);
  } catch (const qb::Error&) {
    return;
  }
  std::string text = url.text();
  qb::Url again;
  try {
    again = qb::parse_url(text);
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "the written URL " + text + " does not parse: " + e.message());
  }
  qb::fuzz::expect(again.text() == text, "the written URL " + text + " reads back as " + again.text());
}
