// Scripts and targets of a test the model wrote, read for the addresses they name: any text
// gives a list of absolute URLs (each one the URL parser writes back to itself), and the origin
// rule decides every command over it without failing but by its refusal; and any address a page
// asks for gives its scheme or none.
#include "core/webtest/addresses.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "platform/net/url.hpp"

QB_FUZZ_TARGET(written_addresses) {
  constexpr std::string_view page = "http://127.0.0.1:8080/shop/page.html";
  for (const std::string& address : qb::core::webtest::written_addresses(input, page)) {
    std::string again;
    try {
      again = qb::parse_url(address).text();
    } catch (const qb::Error& e) {
      qb::fuzz::expect(false, "the address " + address + " does not parse: " + e.message());
    }
    qb::fuzz::expect(again == address, "the address " + address + " reads back as " + again);
    (void)qb::core::webtest::local_address_kind(address);
  }
  // The scheme the browser's record of a page's address is judged by.
  if (const std::optional<std::string> scheme = qb::core::webtest::url_scheme(input)) {
    qb::fuzz::expect(!scheme->empty() && input.size() > scheme->size() && input[scheme->size()] == ':',
                     "the scheme " + *scheme + " is not the text's own");
    (void)qb::core::webtest::is_page_scheme(*scheme);
  }
  const qb::core::webtest::OriginRule rule(page, false);
  for (std::string_view command : {"open", "executeScript"}) {
    try {
      rule.check_command(page, command, input);
    } catch (const qb::Error& e) {
      qb::fuzz::expect(e.message().starts_with("test must stay on http://127.0.0.1:8080: "), e.message());
    }
  }
}
