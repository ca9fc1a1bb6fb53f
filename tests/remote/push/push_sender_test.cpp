// The web push sender against a loopback HTTPS push service in node: it decrypts each message
// with the browser's keys, verifies the VAPID token, and answers as told.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <set>

#include "platform/text/base64.hpp"
#include "remote/push/message.hpp"
#include "remote/push/sender.hpp"
#include "remote/push_service.hpp"
#include "testing/testing.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qb::remote::push {
namespace {

using qb::remote::testing::FakePushService;
using qb::testing::TempDir;

// A phone's browser: its key pair and auth secret, subscribed at `endpoint`.
struct SenderPhone {
  P256Key key = P256Key::generate();
  // Sixteen bytes, the only length a subscription's auth secret may have.
  std::string auth = std::string("0123456789abcdef");
  std::string endpoint;

  // Holds only what a browser gives away: the public point and the auth secret. The private scalar
  // goes to the fake service alone, through answer().
  Json subscription() const {
    return Json{{"endpoint", endpoint},
                {"keys", {{"p256dh", base64url_encode(key.public_point())}, {"auth", base64url_encode(auth)}}}};
  }
  // The fake's entry for this phone's path.
  Json answer(Json answer) const {
    // `answer` is a status number such as 201 or a word such as "stall". The private scalar and
    // the secret let the fake decrypt what was sent to this phone.
    return Json{{"answer", answer}, {"ua_private", base64url_encode(key.scalar())}, {"auth", base64url_encode(auth)}};
  }
};

// The first field becomes "id" in the payload and "waiting" becomes "reason".
session::event::Notify sender_note(std::string title = "Build finished", std::string body = "All 12 tests passed") {
  return session::event::Notify{"s1", std::move(title), std::move(body), "waiting", false};
}

// Runs one event's pass with `paired` as the device list.
void push_once(PushState& state, const std::set<std::string>& paired, const session::event::Notify& note) {
  // The pool finishes before the io_context it reports back to goes away.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  PairedCheck check = [&](const std::string& device) -> boost::asio::awaitable<bool> {
    co_return paired.count(device) > 0;
  };
  std::exception_ptr failure;
  // The handler only stores the exception. It is rethrown after the pool has been joined, so a
  // failing pass doesn't unwind past work that is still running.
  boost::asio::co_spawn(io, push_notify(state, check, note, pool.get_executor()), [&](std::exception_ptr e) { failure = e; });
  // Returns as soon as the io_context has no work left, and after 60 seconds at the latest.
  io.run_for(std::chrono::seconds(60));
  pool.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(PushSender, EachPairedPhoneGetsOneMessageItCanReadAndVerify) {
  FakePushService service;
  TempDir dir;
  auto state = load_push(dir.path(), service.client_options());
  SenderPhone a{.endpoint = service.endpoint("fcm.googleapis.com", "/fcm/send/a")};
  // Both phones are on the same host, which the check for a single connection below depends on.
  SenderPhone b{.endpoint = service.endpoint("fcm.googleapis.com", "/fcm/send/b")};
  service.set_answers(Json{{"/fcm/send/a", a.answer(201)}, {"/fcm/send/b", b.answer(201)}});
  state->subscribe("dev-a", a.subscription());
  state->subscribe("dev-b", b.subscription());

  push_once(*state, {"dev-a", "dev-b"}, sender_note());
  // push_once returns before the next pass starts, so log entries 0 and 1 belong to the first note
  // and 2 and 3 to the second.
  push_once(*state, {"dev-a", "dev-b"}, sender_note("Second", "two"));
  auto log = service.log();
  ASSERT_EQ(log.size(), 4u);
  const std::string first = R"({"body":"All 12 tests passed","id":"s1","reason":"waiting","title":"Build finished"})";
  const std::string second = R"({"body":"two","id":"s1","reason":"waiting","title":"Second"})";
  // A multiset, because each path must turn up twice while the order of the phones within a pass
  // is left open.
  std::multiset<std::string> paths;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& r = log[i];
    SCOPED_TRACE(r.dump());
    paths.insert(r["path"].get<std::string>());
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["payload"], i < 2 ? first : second);
    EXPECT_EQ(r["record_size"], 4096);
    EXPECT_EQ(r["ttl"], "3600");
    EXPECT_EQ(r["urgency"], "high");
    EXPECT_EQ(r["encoding"], "aes128gcm");
    EXPECT_EQ(r["type"], "application/octet-stream");
    EXPECT_TRUE(r["topic"].is_null());
    EXPECT_EQ(r["vapid"]["ok"], true);
    // The key in the token's header must be the one phones get from push_key.
    EXPECT_EQ(r["vapid"]["k"], state->public_key());
    // The token may expire between 3540 and 3660 seconds from the time it is checked, which leaves
    // room for a slow run.
    EXPECT_NEAR(r["vapid"]["exp_in"].get<double>(), 3600, 60);
    // One client: the four requests travel on one connection.
    EXPECT_EQ(r["connection"], log[0]["connection"]);
  }
  EXPECT_EQ(paths, (std::multiset<std::string>{"/fcm/send/a", "/fcm/send/a", "/fcm/send/b", "/fcm/send/b"}));
  // The same payload, encrypted apart for each phone.
  EXPECT_EQ(log[0]["size"], log[1]["size"]);
}

TEST(PushSender, AnswersAndStandingDecideWhoKeepsASubscription) {
  FakePushService service;
  TempDir dir;
  auto state = load_push(dir.path(), service.client_options());
  struct Case {
    std::string device;
    Json answer;
    bool paired;
    bool kept;
    bool sent;
  };
  // Pairing decides whether a message is sent, the answer whether the subscription stays: 404 and
  // 410 remove it, while 429 and 500 keep it for a later event. The unpaired device loses its
  // entry without any request being made.
  std::vector<Case> cases{
      {"ok", 201, true, true, true},        {"gone", 410, true, false, true}, {"missing", 404, true, false, true},
      {"busy", 429, true, true, true},      {"broken", 500, true, true, true},
      {"revoked", 201, false, false, false},
  };
  Json answers = Json::object();
  // Every phone makes a random key, so the phones are kept to build the expected file from the
  // same subscriptions.
  std::map<std::string, SenderPhone> phones;
  for (const auto& c : cases) {
    SenderPhone phone{.endpoint = service.endpoint("updates.push.services.mozilla.com", "/wpush/v2/" + c.device)};
    answers["/wpush/v2/" + c.device] = phone.answer(c.answer);
    state->subscribe(c.device, phone.subscription());
    phones.emplace(c.device, phone);
  }
  service.set_answers(answers);
  std::set<std::string> paired;
  for (const auto& c : cases)
    if (c.paired) paired.insert(c.device);

  // Raised at this desktop, nothing is pushed.
  auto at_desk = sender_note();
  at_desk.at_mac = true;
  // Runs before the normal pass, while the log is still empty, so any request made here would
  // show.
  push_once(*state, paired, at_desk);
  EXPECT_TRUE(service.log().empty());

  push_once(*state, paired, sender_note());
  std::set<std::string> sent;
  // "/wpush/v2/" is ten characters, so "/wpush/v2/busy" leaves "busy".
  for (const auto& r : service.log()) sent.insert(r["path"].get<std::string>().substr(10));
  Json expected_file = Json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(sent.count(c.device) > 0, c.sent);
    EXPECT_EQ(state->snapshot().count(c.device) > 0, c.kept);
    if (c.kept) expected_file[c.device] = phones.at(c.device).subscription();
  }
  // Compared as text: the entries are sorted by device, here broken, busy, ok, whatever order they
  // were subscribed in.
  EXPECT_EQ(qb::testing::read_file(dir / "subscriptions.json"), expected_file.dump());
}

TEST(PushSender, AnExpiryForAReplacedSubscriptionKeepsTheNewOne) {
  TempDir dir;
  auto state = load_push(dir.path());
  SenderPhone old_phone{.endpoint = "https://fcm.googleapis.com/fcm/send/old"};
  SenderPhone new_phone{.endpoint = "https://fcm.googleapis.com/fcm/send/new"};
  state->subscribe("d1", old_phone.subscription());
  state->subscribe("d1", new_phone.subscription());
  // expire() is given the subscription that the push service refused and removes the entry only if
  // it still holds that one. Otherwise a late 410 for the old address would cost the phone the
  // subscription it has just renewed.
  state->expire("d1", old_phone.subscription());
  EXPECT_EQ(state->snapshot(), (Subscriptions{{"d1", new_phone.subscription()}}));
  state->expire("d1", new_phone.subscription());
  EXPECT_TRUE(state->snapshot().empty());
  EXPECT_EQ(qb::testing::read_file(dir / "subscriptions.json"), "{}");
}

TEST(PushSender, AStalledServiceHoldsUpOnlyItsOwnTurn) {
  FakePushService service;
  TempDir dir;
  auto state = load_push(dir.path(), service.client_options());
  // The device names put the slow phone first, so the fast one has to wait for its turn to end.
  // They use different hosts.
  SenderPhone slow{.endpoint = service.endpoint("fcm.googleapis.com", "/slow")};
  SenderPhone fast{.endpoint = service.endpoint("web.push.apple.com", "/fast")};
  service.set_answers(Json{{"/slow", slow.answer("stall")}, {"/fast", fast.answer(201)}});
  state->subscribe("a-slow", slow.subscription());
  state->subscribe("b-fast", fast.subscription());
  const auto start = std::chrono::steady_clock::now();
  push_once(*state, {"a-slow", "b-fast"}, sender_note());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the stalled request really was waited for, the upper one that this
  // happened once: two such waits would take at least 28 seconds.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
  auto log = service.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/fast");
  EXPECT_EQ(log[1]["payload"], push_payload(sender_note()));
  // A stall says nothing about the subscription, so unlike a 404 or 410 it removes nothing.
  EXPECT_EQ(state->snapshot().size(), 2u);
}

TEST(PushSender, LongTextsAreCutTitleFirstToFitOneRecord) {
  FakePushService service;
  TempDir dir;
  auto state = load_push(dir.path(), service.client_options());
  SenderPhone phone{.endpoint = service.endpoint("fcm.googleapis.com", "/long")};
  service.set_answers(Json{{"/long", phone.answer(201)}});
  state->subscribe("d", phone.subscription());
  // "é" is two bytes: a cut must not split one.
  const std::string title = std::string(1, 'T') + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "é"; return s; }();
  const std::string body(3000, 'b');
  push_once(*state, {"d"}, sender_note(title, body));
  auto log = service.log();
  ASSERT_EQ(log.size(), 1u);
  // Full but for at most the one byte a two-byte letter could not fill.
  EXPECT_GE(log[0]["size"].get<int>(), 4095);
  EXPECT_LE(log[0]["size"].get<int>(), 4096);
  // The body is intact, so the title alone paid for the space. A letter cut in half would fail to
  // parse here or break the prefix check below.
  Json payload = Json::parse(log[0]["payload"].get<std::string>());
  EXPECT_EQ(payload["body"], body);
  const std::string got_title = payload["title"];
  EXPECT_TRUE(title.starts_with(got_title));
  EXPECT_GE(log[0]["payload"].get<std::string>().size(), kMaxPayload - 1);
  // A body too long for a record even without the title loses its end too.
  EXPECT_EQ(Json::parse(push_payload(sender_note(title, std::string(5000, 'b'))))["title"], "");
  EXPECT_LE(push_payload(sender_note(title, std::string(5000, 'b'))).size(), kMaxPayload);
}

}  // namespace
}  // namespace qb::remote::push
