// The URL parser against node's URL class (the WHATWG parser): the same texts must give the same
// serialization, host and port, or both must refuse them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/net/url.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {

using nlohmann::json;

// node's view of each input: {"href", "host"} or null when it throws.
json node_urls(const std::vector<std::string>& inputs) {
  const std::string script = R"(
    const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    const out = inputs.map(t => {
      try { const u = new URL(t); return {href: u.href, host: u.host}; } catch (e) { return null; }
    });
    process.stdout.write(JSON.stringify(out));
  )";
  testing::ProcessOptions options;
  options.stdin_text = json(inputs).dump();
  auto r = testing::run_process({"node", "-e", script}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  return json::parse(r.out);
}

// host as node's URL.host gives it: the host, then ":port" when one is kept.
std::string host_of(const Url& url) {
  std::string host = url.host.value_or("");
  if (url.port) host += ":" + std::to_string(*url.port);
  return host;
}

TEST(Url, AgreesWithNodeOnHostsPortsAndPaths) {
  const std::vector<std::string> inputs = {
      // Hosts this computer is known by, in their many spellings.
      "http://localhost", "http://LOCALHOST:3340/", "http://127.0.0.1", "http://127.1", "http://0x7f.1/",
      "http://0177.0.0.1/", "http://2130706433/", "http://127.0.0.1.", "http://[::1]:80", "http://[0:0:0:0:0:0:0:1]/",
      "http://[0000:0000:0000:0000:0000:0000:0000:0001]:8080/x", "http://[::ffff:127.0.0.1]/", "http://[1:0:0:2::3:0]/",
      "http://[1::2:0:0:0:3]/", "http://127.0.0.2/", "http://0.0.0.0:3340",
      // Case, default ports, white space and user info.
      "HTTPS://Relay.Example.COM:443/", "  https://relay.example.com  ", "https://relay.example.com:0443",
      "https://u:p@relay.example.com/", "https://user@host:8443/a/b", "wss://relay.example.com:443",
      "ftp://files.example.com:21/", "http://exa\tmple.com/",
      // Paths, queries and fragments.
      "https://h/a/./b/../c?x y#z w", "https://h/%2e%2E/a", "https://h\\a\\b", "http:example.com/x",
      "https:////h/p", "https://h/ä?ä#ä", "https://h/a b\"c<d>", "https://h?a'b", "foo://h?a'b",
      // International names.
      "https://bücher.example/", "https://xn--bcher-kva.example/", "https://ＥＸＡＭＰＬＥ.com/",
      "https://%41%42.com/",
      // Other schemes.
      "mailto:me@example.com", "foo://host/path", "foo:/path", "file:///etc/hosts", "file://localhost/tmp",
      "file:///C|/x", "ws://h", "data:text/plain,hi",
      // Refused.
      "", "relay.example.com", "127.0.0.1:3340", "http://", "https://:443", "http://[::1", "http://[1::2::3]/",
      "http://1.2.3.4.5/", "http://256.0.0.1/", "http://0x100000000/", "https://h:65536/", "https://h:8a/",
      "https://exa mple.com/", "https://a%25b.com/", "https://u@/", "http://h^x/", "https://xn--a.com/",
      "://h", "1http://h"};
  json oracle = node_urls(inputs);
  ASSERT_EQ(oracle.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    std::optional<Url> url;
    std::string error;
    try {
      url = parse_url(input);
    } catch (const Error& e) {
      error = e.message();
    }
    if (oracle[i].is_null()) {
      EXPECT_FALSE(url) << "\"" << input << "\" parsed as " << url->text() << "; node refuses it";
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "\"" << input << "\" refused (" << error << "); node gives " << oracle[i].dump();
      continue;
    }
    EXPECT_EQ(url->text(), oracle[i]["href"].get<std::string>()) << input;
    EXPECT_EQ(host_of(*url), oracle[i]["host"].get<std::string>()) << input;
  }
}

TEST(Url, RefusalsNameTheirReason) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"relay.example.com", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://u@/", "empty host"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:8a/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      parse_url(c.input);
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error) << c.input;
  }
}

}  // namespace
}  // namespace qb
