// Web push keys and subscriptions on real files: the key file's life, subscription checks, and
// the phone commands with what they leave in subscriptions.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lazy_bind.h"
#include "platform/text/base64.hpp"
#include "remote/push/push_state.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::remote::push {
namespace {

using qb::testing::TempDir;

// A browser's subscription keys: a fresh P-256 point and a 16-byte secret.
Json browser_subscription(const std::string& endpoint, const std::string& auth = std::string(16, 'a')) {
  return Json{{"endpoint", endpoint},
              {"keys", {{"p256dh", base64url_encode(P256Key::generate().public_point())}, {"auth", base64url_encode(auth)}}}};
}

// Returns the text of the whole error chain, or "" when nothing was thrown, so the tables below
// can use "" for input that must be accepted.
std::string push_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return chain_text(e);
  }
  return "";
}

TEST(PushKeys, MadeOnceKeptAfterwardsAndPrivate) {
  TempDir dir;
  // Neither data nor push exists yet, so load_push has to create both levels.
  const auto folder = dir.path() / "data" / "push";
  auto state = load_push(folder);
  // Only the permission bits are compared: the folder and the key in it are open to the owner
  // alone.
  EXPECT_EQ(qb::testing::mode_of(folder) & 0777, 0700u);
  EXPECT_EQ(qb::testing::mode_of(folder / "vapid.key") & 0777, 0600u);
  const std::string scalar = qb::testing::read_file(folder / "vapid.key");
  EXPECT_EQ(scalar.size(), 32u);
  const std::string key = state->public_key();
  // 65 bytes make 87 base64url characters without padding: 21 groups of three give 84, and the
  // last two bytes give 3 more.
  EXPECT_EQ(key.size(), 87u);
  const std::string point = base64url_decode(key);
  EXPECT_EQ(point.size(), 65u);
  // The byte 4 marks an uncompressed point, followed by two coordinates of 32 bytes each.
  EXPECT_EQ(point[0], '\x04');
  // The next start reads the same key and writes nothing.
  auto again = load_push(folder);
  EXPECT_EQ(again->public_key(), key);
  EXPECT_EQ(qb::testing::read_file(folder / "vapid.key"), scalar);
  EXPECT_EQ(handle_push_command(state.get(), "d1", "push_key", Json::object()).dump(), (Json{{"key", key}}.dump()));
}

TEST(PushKeys, AKeyFileThatIsNotAScalarKeepsPushOffAndStays) {
  // The group order n of P-256: the first scalar too large.
  const std::string order = base64url_decode("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");
  struct Case {
    std::string name, content;
  };
  // A valid scalar is exactly 32 bytes and lies between 1 and n - 1. The cases break the length on
  // both sides, then the range at zero, at n and above it.
  std::vector<Case> cases{{"31 bytes", std::string(31, '\x07')},
                          {"33 bytes", std::string(33, '\x07')},
                          {"zero", std::string(32, '\0')},
                          {"the order", order},
                          {"above the order", std::string(32, '\xff')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    qb::testing::write_file(dir / "vapid.key", c.content);
    EXPECT_EQ(push_error_of([&] { load_push(dir.path()); }),
              "reading " + (dir / "vapid.key").string() + ": invalid P-256 private key");
    // The refused file must stay as it was. A new key in its place would cut off the phones that
    // subscribed with the old one, because a push service ties a subscription to the key it was
    // made with.
    EXPECT_EQ(qb::testing::read_file(dir / "vapid.key"), c.content);
  }
  // One below the order is the largest valid scalar; a scalar with a leading zero byte keeps it.
  std::string largest = order;
  // The order is an odd prime, so its last byte is not zero and can be lowered by one without a
  // borrow.
  largest.back() = char(largest.back() - 1);
  std::string small(32, '\0');
  small[31] = 1;
  for (const std::string& scalar : {largest, small}) {
    TempDir dir;
    qb::testing::write_file(dir / "vapid.key", scalar);
    auto state = load_push(dir.path());
    // The scalar comes back as all 32 bytes; stripping the leading zeros of the small one would
    // fail here.
    EXPECT_EQ(state->key().scalar(), scalar);
  }
}

// The key pair is made at its first use: loading the state at the desktop's start opens no
// OpenSSL (milliseconds of loading before the first frame).
TEST(PushKeys, LoadingOpensNoOpenSslTheFirstUseMakesTheKey) {
  // A library stays open for the rest of the process, so the check that loading leaves it closed
  // only means something if no earlier test has opened it.
  if (qb_lazy_opened("libssl.so.3")) GTEST_SKIP() << "an earlier test of this process opened OpenSSL";
  TempDir dir;
  std::string scalar(32, '\0');
  scalar[31] = 1;
  qb::testing::write_file(dir / "vapid.key", scalar);
  auto state = load_push(dir.path());
  // The second folder has no key file. The check below therefore covers both ways of loading:
  // reading a scalar and making a new one.
  auto fresh = load_push(dir.path() / "fresh");
  EXPECT_FALSE(qb_lazy_opened("libssl.so.3"));
  // The scalar 1 gives the group's generator.
  EXPECT_EQ(state->public_key(),
            "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU");
  EXPECT_TRUE(qb_lazy_opened("libssl.so.3"));
  // The new scalar was written when the state was loaded, and the key made later at first use has
  // to come from that same scalar.
  EXPECT_EQ(fresh->key().scalar(), qb::testing::read_file(dir / "fresh" / "vapid.key"));
  EXPECT_EQ(fresh->public_key(), base64url_encode(P256Key::from_scalar(fresh->key().scalar()).public_point()));
}

TEST(PushKeys, FilesThatCannotBeReadAreNeverReplaced) {
  for (const char* name : {"vapid.key", "subscriptions.json"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // A directory in place of the file makes reading fail even for root, which file permissions
    // would not.
    std::filesystem::create_directory(dir / name);  // exists, and reading it fails
    EXPECT_EQ(push_error_of([&] { load_push(dir.path()); }),
              "reading " + (dir / name).string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / name));
  }
}

TEST(PushSubscriptions, DamagedFilesStartEmptyAndStayUntilAChange) {
  // The first and last are valid JSON but not an object, the middle one breaks off. All three
  // count as an empty map, unlike a file that can't be read at all, which stops the loading.
  for (const std::string content : {"[1,2]", "{\"d1\":", "\"text\""}) {
    SCOPED_TRACE(content);
    TempDir dir;
    qb::testing::write_file(dir / "subscriptions.json", content);
    auto state = load_push(dir.path());
    EXPECT_TRUE(state->snapshot().empty());
    EXPECT_EQ(qb::testing::read_file(dir / "subscriptions.json"), content);
    state->unsubscribe("d1");  // no entry: no change, no write
    EXPECT_EQ(qb::testing::read_file(dir / "subscriptions.json"), content);
  }
}

TEST(PushSubscriptions, CheckedInOrderWithTheirTexts) {
  const std::string point = base64url_encode(P256Key::generate().public_point());
  const std::string auth = base64url_encode(std::string(16, 'x'));
  // A null argument leaves the field out instead of storing null, so sub(fcm, nullptr) has no
  // "keys" at all.
  auto sub = [&](Json endpoint, Json keys) {
    Json v = Json::object();
    if (!endpoint.is_null()) v["endpoint"] = endpoint;
    if (!keys.is_null()) v["keys"] = keys;
    return v;
  };
  const Json good_keys{{"p256dh", point}, {"auth", auth}};
  const std::string fcm = "https://fcm.googleapis.com/fcm/send/abc";
  struct Case {
    Json value;
    std::string error;  // "" when accepted
  };
  // The address is judged before the keys, and auth before p256dh: with both keys missing, the
  // error names auth. Hosts must match whole labels, so db5.notify.windows.com passes but
  // xnotify.windows.com does not. A mailto address has no host, so its text starts with a space.
  // Padding is accepted, but the + and / of ordinary base64 are not. 65 bytes of 4 have the right
  // length and first byte, yet are no point on the curve.
  std::vector<Case> cases{
      {Json(nullptr), "no push address"},
      {sub(5, good_keys), "no push address"},
      {sub("not a url", good_keys), "not a push address: relative URL without a base"},
      {sub("http://fcm.googleapis.com/x", good_keys), "fcm.googleapis.com isn't a browser push service"},
      {sub("https://example.com/x", good_keys), "example.com isn't a browser push service"},
      {sub("https://evilfcm.googleapis.com.example/x", good_keys),
       "evilfcm.googleapis.com.example isn't a browser push service"},
      {sub("https://xnotify.windows.com/x", good_keys), "xnotify.windows.com isn't a browser push service"},
      {sub("mailto:a@b", good_keys), " isn't a browser push service"},
      {sub("https://db5.notify.windows.com/w/?token=1", good_keys), ""},
      {sub("https://updates.push.services.mozilla.com/wpush/v2/x", good_keys), ""},
      {sub("https://web.push.apple.com/QGx", good_keys), ""},
      {sub(fcm, nullptr), "bad `auth`"},
      {sub(fcm, {{"p256dh", point}}), "bad `auth`"},
      {sub(fcm, {{"p256dh", point}, {"auth", base64url_encode(std::string(15, 'x'))}}), "bad `auth`"},
      {sub(fcm, {{"p256dh", point}, {"auth", base64url_encode(std::string(17, 'x'))}}), "bad `auth`"},
      {sub(fcm, {{"p256dh", point}, {"auth", "ab+/ab+/ab+/ab+/ab+/aa"}}), "bad `auth`: invalid base64url at byte 2"},
      {sub(fcm, {{"p256dh", point}, {"auth", auth + "=="}}), ""},
      {sub(fcm, {{"p256dh", point + "="}, {"auth", auth}}), ""},
      {sub(fcm, {{"auth", auth}}), "bad `p256dh`"},
      {sub(fcm, {{"p256dh", base64url_encode(std::string(65, '\x04'))}, {"auth", auth}}), "bad `p256dh`"},
      {sub(fcm, {{"p256dh", "a/b"}, {"auth", auth}}), "bad `p256dh`: invalid base64url at byte 1"},
      {sub("https://fcm.googleapis.com/a b", good_keys), "invalid uri character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(push_error_of([&] { parse_subscription(c.value); }), c.error);
  }
  // The target holds the decoded bytes of both keys, so the point is encoded again to compare it
  // with what was sent.
  PushTarget t = parse_subscription(sub(fcm, good_keys));
  EXPECT_EQ(t.endpoint, fcm);
  EXPECT_EQ(t.auth, std::string(16, 'x'));
  EXPECT_EQ(base64url_encode(t.p256dh), point);
  EXPECT_EQ(t.validity.count(), 3600);
}

TEST(PushCommands, EachDeviceHoldsOneSubscriptionKeptAsSent) {
  TempDir dir;
  auto state = load_push(dir.path());
  const auto file = dir / "subscriptions.json";
  Json first = browser_subscription("https://fcm.googleapis.com/fcm/send/one");
  Json second = browser_subscription("https://fcm.googleapis.com/fcm/send/two");
  // Neither this field nor "extra" is needed for sending. They are here to show that the
  // subscription is stored as the phone sent it, not rebuilt from the parsed parts.
  second["expirationTime"] = nullptr;
  second["keys"]["extra"] = "kept";
  Json other = browser_subscription("https://web.push.apple.com/three");
  EXPECT_EQ(handle_push_command(state.get(), "d1", "push_subscribe", Json{{"subscription", first}}).dump(), "{}");
  EXPECT_EQ(handle_push_command(state.get(), "d2", "push_subscribe", Json{{"subscription", other}}).dump(), "{}");
  // The second subscription of d1 replaces the first and leaves d2 alone.
  EXPECT_EQ(handle_push_command(state.get(), "d1", "push_subscribe", Json{{"subscription", second}}).dump(), "{}");
  EXPECT_EQ(qb::testing::read_file(file), (Json{{"d1", second}, {"d2", other}}.dump()));
  // A later start reads them back as they were.
  EXPECT_EQ(load_push(dir.path())->snapshot(), (Subscriptions{{"d1", second}, {"d2", other}}));
  EXPECT_EQ(handle_push_command(state.get(), "d2", "push_unsubscribe", Json::object()).dump(), "{}");
  EXPECT_EQ(qb::testing::read_file(file), (Json{{"d1", second}}.dump()));
  // A device without a subscription: success, and the file is not written.
  std::filesystem::remove(file);
  // With the file removed first, any write would bring it back and be seen.
  EXPECT_EQ(handle_push_command(state.get(), "d3", "push_unsubscribe", Json::object()).dump(), "{}");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PushCommands, RefusalsLeaveTheMapAsItWas) {
  TempDir dir;
  auto state = load_push(dir.path());
  Json good = browser_subscription("https://fcm.googleapis.com/fcm/send/one");
  handle_push_command(state.get(), "d1", "push_subscribe", Json{{"subscription", good}});
  struct Case {
    PushState* state;
    std::string name;
    Json args;
    std::string error;
  };
  // A null state stands for a computer where push is off. Every command then gets the same
  // refusal, even a subscription that would otherwise be accepted.
  std::vector<Case> cases{
      {state.get(), "push_subscribe", Json::object(), "no push address"},
      {state.get(), "push_subscribe", Json{{"subscription", {{"endpoint", "https://example.com/x"}}}},
       "example.com isn't a browser push service"},
      {nullptr, "push_key", Json::object(), "this computer doesn't send web push"},
      {nullptr, "push_subscribe", Json{{"subscription", good}}, "this computer doesn't send web push"},
      {nullptr, "push_unsubscribe", Json::object(), "this computer doesn't send web push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push_error_of([&] { handle_push_command(c.state, "d1", c.name, c.args); }), c.error);
  }
  // d1 already had a good entry, so a refused subscription that was stored or that cleared the old
  // one would show here.
  EXPECT_EQ(state->snapshot(), (Subscriptions{{"d1", good}}));
  // A write that fails reaches the phone; the new entry is used all the same.
  std::filesystem::remove(dir / "subscriptions.json");
  // A directory at the file's path makes the write fail while the subscription itself is valid.
  std::filesystem::create_directory(dir / "subscriptions.json");
  Json next = browser_subscription("https://fcm.googleapis.com/fcm/send/next");
  // Only the start of the text is looked for, since the rest depends on which step of the writing
  // fails.
  EXPECT_NE(push_error_of([&] { state->subscribe("d1", next); }).find("writing "), std::string::npos);
  // The map in memory is now ahead of the disk: an error from subscribe() doesn't mean that the
  // old entry is still in use.
  EXPECT_EQ(state->snapshot(), (Subscriptions{{"d1", next}}));
}

}  // namespace
}  // namespace qb::remote::push
