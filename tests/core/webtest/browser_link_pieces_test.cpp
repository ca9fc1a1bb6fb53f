// The parts of a browser link that touch no network: connection codes and which relay they name,
// the relay URL rules, run texts, nonces and the sentences for the browser's detach codes.
#include <gtest/gtest.h>

#include "core/webtest/link_code.hpp"
#include "core/webtest/remote_run.hpp"
#include "p2p/identity.hpp"
#include "platform/text/base64.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"

namespace qb::core::webtest {
namespace {

using qb::testing::error_of;

// The whole error for a missing code. ChoosingTheCode compares it with the thrown text as one
// string, so a change of wording there has to be made here too. The two literals join with nothing
// between them, which is why the first ends in a space.
constexpr const char* kWhichBrowser =
    "which browser? In that Chrome, install the Quillbarrow Browser Link extension, click its icon, copy the "
    "connection code, and pass it with --browser <code> (or set QUILLBARROW_BROWSER_CODE)";

// Builds a code the way the parser takes it apart: five characters of prefix, then the record's
// JSON in base64url.
std::string pieces_code_of(const Json& record) { return "qbb1." + base64url_encode(record.dump()); }

// Relays come before the Ip entry and keep the caller's order, on which the choice of the first
// relay is tested. The id is a newly generated key at each call, so two records give different
// codes; a test that compares codes has to keep one string.
Json pieces_addr(std::vector<std::string> relays) {
  Json addrs = Json::array();
  for (auto& r : relays) addrs.push_back({{"Relay", r}});
  addrs.push_back({{"Ip", "127.0.0.1:4000"}});
  return {{"id", p2p::SecretKey::generate().public_key().to_string()}, {"addrs", addrs}};
}

Json pieces_record(std::vector<std::string> relays = {"http://127.0.0.1:3340/"}) {
  return {{"addr", pieces_addr(std::move(relays))}, {"token", "t0k"}, {"name", "Kitchen Mac"}};
}

TEST(LinkCodes, ParsingAndItsMessages) {
  const std::string good = pieces_code_of(pieces_record());
  // Whitespace around a code is dropped, as a pasted line may carry it.
  LinkCode code = parse_link_code(" \t" + good + "\n");
  EXPECT_EQ(code.token, "t0k");
  EXPECT_EQ(code.name, "Kitchen Mac");
  EXPECT_EQ(code.addr.relay_urls, std::vector<std::string>{"http://127.0.0.1:3340/"});

  Json extra = pieces_record();
  // An unknown field is accepted, while a missing name makes the record invalid.
  extra["more"] = 1;
  Json no_name = pieces_record();
  no_name.erase("name");
  // Cuts off the five characters of "qbb1." so that the cases can put the same valid body behind
  // other prefixes.
  const std::string body = good.substr(5);
  // The prefix is matched with its case and its dot. Behind a right prefix, padding, a newline
  // inside the body, plain base64 or an incomplete record all count as damage. An empty message
  // marks the case that must parse.
  const std::pair<std::string, const char*> cases[] = {
      {"QBB1." + body, "not a browser connection code (it starts with qbb1.)"},
      {"qbb1" + body, "not a browser connection code (it starts with qbb1.)"},
      {"qbb1", "not a browser connection code (it starts with qbb1.)"},
      {"qbb1." + body + "=", "the connection code is damaged"},
      {"qbb1." + body.substr(0, 10) + "\n" + body.substr(10), "the connection code is damaged"},
      {"qbb1." + base64_encode(pieces_record().dump()), "the connection code is damaged"},
      {pieces_code_of(no_name), "the connection code is damaged"},
      {pieces_code_of(extra), ""},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { parse_link_code(text); }), *message ? message : qb::testing::kNoError) << text;
  }
  EXPECT_NE(error_of([&] { parse_link_code(pieces_code_of(no_name)); }), "");
  // The table above already demands an error for this same record; this part looks at the cause
  // beneath the general message, which names the field.
  try {
    parse_link_code(pieces_code_of(no_name));
  } catch (const Error& e) {
    ASSERT_FALSE(e.causes().empty());
    EXPECT_NE(e.causes()[0].find("missing field `name`"), std::string::npos) << e.causes()[0];
  }
}

TEST(LinkCodes, ChoosingTheCode) {
  const std::string good = pieces_code_of(pieces_record());
  qb::testing::ScopedEnv env;
  // Without this, a code set in the developer's own shell would be picked up in place of the
  // error.
  env.set(kBrowserCodeVar, std::nullopt);
  EXPECT_EQ(error_of([] { choose_browser_code(std::nullopt); }), kWhichBrowser);
  EXPECT_EQ(choose_browser_code("  " + good + "\n"), good);
  // A variable holding only blanks counts as unset.
  env.set(kBrowserCodeVar, " \t ");
  EXPECT_EQ(error_of([] { choose_browser_code(std::nullopt); }), kWhichBrowser);
  env.set(kBrowserCodeVar, good);
  EXPECT_EQ(choose_browser_code(std::nullopt), good);
  // An explicit code wins, even an empty one.
  EXPECT_EQ(error_of([] { choose_browser_code(std::string("  ")); }), kWhichBrowser);
  // The variable still holds a good code here, so the error also shows that a bad explicit code
  // does not fall back to it.
  EXPECT_EQ(error_of([] { choose_browser_code(std::string("qbb2.x")); }),
            "not a browser connection code (it starts with qbb1.)");
}

TEST(LinkCodes, TheRelayACodeNames) {
  EXPECT_EQ(code_relay_url(pieces_code_of(pieces_record())), "http://127.0.0.1:3340/");
  // The first of two relays is taken, and its URL gains the trailing slash.
  EXPECT_EQ(code_relay_url(pieces_code_of(pieces_record({"https://relay.example.org", "http://127.0.0.1:1/"}))),
            "https://relay.example.org/");
  // The braces pass an empty list instead of the default argument, so the record has an Ip address
  // and no relay.
  EXPECT_EQ(code_relay_url(pieces_code_of(pieces_record({}))), std::nullopt);
  // An unreadable body gives no relay here, where parse_link_code would throw.
  EXPECT_EQ(code_relay_url("qbb1.garbage"), std::nullopt);
  EXPECT_FALSE(is_public_relay("https://relay.example.org"));
}

TEST(LinkCodes, RelayUrlRules) {
  // Plain http passes for this computer under its IPv4, name and IPv6 forms; https passes for
  // other hosts too, with blanks around the URL dropped.
  for (const char* ok : {"http://127.0.0.1:3340/", "http://localhost:3340/", "http://[::1]:3340/",
                         " https://relay.example.org ", "https://10.0.0.2:443/"}) {
    auto relays = check_relay_urls({ok}, std::nullopt);
    // Stops the test on a wrong size, because the next line reads the first element.
    ASSERT_EQ(relays.size(), 1u) << ok;
    EXPECT_EQ(relays[0].token, std::nullopt);
  }
  EXPECT_EQ(check_relay_urls({"https://r.example"}, "tok")[0].token, "tok");
  // An empty token is the same as none.
  EXPECT_EQ(check_relay_urls({"https://r.example"}, "")[0].token, std::nullopt);
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{}, "no relay URL given"},
      {{"http://192.168.1.5:3340/"},
       "the relay must use https:// (plain http only for one on this computer): http://192.168.1.5:3340/"},
      {{"localhost:3340"}, "the relay must use https:// (plain http only for one on this computer): localhost:3340"},
      {{"http://"}, "http:// is not a relay URL"},
  };
  for (const auto& [urls, message] : refused) {
    EXPECT_EQ(error_of([&] { check_relay_urls(urls, std::nullopt); }), message);
  }
}

TEST(RunTexts, LabelNonceAndDetachSentences) {
  const std::string two_hundred(200, 'a');
  // Runs of whitespace shrink to one space and a blank purpose gets the default. The limit is 200
  // characters with the ellipsis counted: 150 + 100 is too long, so 150 + 49 are kept and the
  // ellipsis makes 200.
  const std::pair<std::string, std::string> labels[] = {
      {"", "Quillbarrow test"},
      {" \t\n ", "Quillbarrow test"},
      {"  check\tthe\n\nlogin  page ", "check the login page"},
      {two_hundred, two_hundred},
      {two_hundred + "é", std::string(199, 'a') + "…"},
      {std::string(150, 'a') + std::string(100, 'e'), std::string(150, 'a') + std::string(49, 'e') + "…"},
  };
  for (const auto& [purpose, label] : labels) EXPECT_EQ(run_label(purpose), label) << purpose;

  const std::string a = run_nonce(), b = run_nonce();
  // 32 random bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(base64url_decode(a).size(), 32u);

  // The text before the first semicolon selects the sentence, and the rest goes in brackets with
  // later semicolons kept. Codes match by exact case, so Tab_Closed is unknown and is quoted as it
  // came.
  const std::pair<const char*, const char*> sentences[] = {
      {"closed", "the run is no longer active in the browser"},
      {"not_running", "the run is no longer active in the browser"},
      {"link_lost", "link lost (the browser's connection to this computer dropped)"},
      {"tab_closed", "tab closed (the test tab was closed)"},
      {"forbidden_url",
       "forbidden url (the tab went to a page the extension can't test; only http, https, file and about:blank)"},
      {"target_closed", "target closed (Chrome detached the debugger; did the page crash?)"},
      {"stopped_by_user", "stopped by user (Stop in the Quillbarrow extension)"},
      {"canceled_by_user", "canceled by user (Cancel on Chrome's debugging bar)"},
      {"Tab_Closed", "detached (Tab_Closed)"},
      {"", "detached ()"},
      {"target_closed; renderer gone", "target closed (Chrome detached the debugger; did the page crash?) [renderer gone]"},
      {"closed; by the page; twice", "the run is no longer active in the browser [by the page; twice]"},
  };
  for (auto [code, sentence] : sentences) EXPECT_EQ(describe_detach_reason(code), sentence) << code;
}

}  // namespace
}  // namespace qb::core::webtest
