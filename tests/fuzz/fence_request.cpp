// A request head as a browser may send it to the fence around a written test, read by the HTTP
// parser the fence uses and judged by its rule: nothing gets through but a request of the page's
// own origin, to that origin's host and port, and nothing escapes but the parser's refusal.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/webtest/addresses.hpp"
#include "core/webtest/origin_fence.hpp"
#include "fuzz_target.hpp"

QB_FUZZ_TARGET(fence_request) {
  namespace http = boost::beast::http;
  constexpr std::string_view origin = "http://127.0.0.1:8080";
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return;
  const auto& head = parser.get();
  const std::string method(head.method_string()), target(head.target());
  const auto verdict = qb::core::webtest::judge_request(origin, "fence-1.invalid", method, target);
  using Kind = qb::core::webtest::FenceVerdict::Kind;
  if (verdict.kind == Kind::pass) {
    qb::fuzz::expect(verdict.host == "127.0.0.1" && verdict.port == 8080, "passed to another place: " + target);
    if (method != "CONNECT") {
      qb::fuzz::expect(qb::core::webtest::web_origin(target) == std::string(origin), "passed another origin: " + target);
      qb::fuzz::expect(verdict.target.starts_with('/'), "a target not in origin form: " + verdict.target);
    }
  } else if (verdict.kind == Kind::refuse) {
    qb::fuzz::expect(!verdict.refused.empty(), "a refusal that names nothing: " + target);
  }
}
