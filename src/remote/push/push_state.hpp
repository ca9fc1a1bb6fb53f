// Web push state shared by the session server and the sender: the VAPID key pair in
// `push/vapid.key`, the phones' subscriptions in `push/subscriptions.json`, the checks a
// subscription must pass, and the phone commands push_key, push_subscribe, push_unsubscribe.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"
#include "remote/push/p256.hpp"

namespace qb::remote::push {

// The four browser push services, by host: a host matches one that it equals or ends with "."
// followed by it.
inline constexpr std::string_view kPushServices[] = {"fcm.googleapis.com", "web.push.apple.com",
                                                     "push.services.mozilla.com", "notify.windows.com"};
// Every push request's limit: connecting, sending and the answer.
inline constexpr std::chrono::seconds kPushRequestLimit{15};

// device id -> the subscription as the phone sent it.
using Subscriptions = std::map<std::string, Json>;

// What a push message needs of a subscription.
struct PushTarget {
  std::string endpoint;
  std::string p256dh;  // uncompressed SEC1 point, 65 bytes
  std::string auth;    // 16 bytes
  std::chrono::seconds validity{3600};
};

// Checks `value` as a browser's push subscription: "no push address", "not a push address" (the
// URL parser's reason as cause), "{host} isn't a browser push service", "bad `auth`", "bad
// `p256dh`" (a decoding failure as cause), or the URI's fault.
PushTarget parse_subscription(const Json& value);

class PushState {
 public:
  // Loads or creates the key in `folder` (made 0700 when missing) and reads the subscriptions.
  // `client` adds what only tests set (a trusted CA file, host addresses); the request limit is
  // always kPushRequestLimit. Fails on a key file that is not a valid 32-byte scalar, and on a
  // key or subscriptions file that exists but cannot be read (so neither is ever replaced).
  static std::shared_ptr<PushState> load(const std::filesystem::path& folder, HttpClientOptions client = {});

  ~PushState();

  // The VAPID public key: the uncompressed point in unpadded base64url (87 characters).
  std::string public_key() const;
  // The key pair, made from the scalar at the first use: OpenSSL's loading and the point's
  // computation wait until a phone asks for the key or a message is sent.
  const P256Key& key() const;
  const HttpClient& client() const { return client_; }

  // Stores `subscription` for `device` (after parse_subscription) and rewrites the file; the
  // write's error is the result, the new entry stays in memory.
  void subscribe(const std::string& device, const Json& subscription);
  // Removes the device's subscription and rewrites the file when there was one.
  void unsubscribe(const std::string& device);
  // Removes the device's subscription only while it is still `sent` (a 404 or 410 for an older
  // one must not cost the newer); rewrites the file then, ignoring a write error.
  void expire(const std::string& device, const Json& sent);
  // A copy of the map.
  Subscriptions snapshot() const;

 private:
  PushState(std::string scalar, std::filesystem::path path, Subscriptions subs, HttpClientOptions client);
  void save_locked() const;

  std::string scalar_;  // checked by p256_scalar_valid
  mutable std::once_flag key_made_;
  mutable std::optional<P256Key> key_;
  mutable std::string public_text_;
  std::filesystem::path path_;
  HttpClient client_;
  mutable std::mutex m_;
  Subscriptions subs_;
};

// load_push: the shared state, or the error that turns web push off for this run.
inline std::shared_ptr<PushState> load_push(const std::filesystem::path& folder, HttpClientOptions client = {}) {
  return PushState::load(folder, std::move(client));
}

// Writes `subs` compactly to `path` through the atomic writer.
void save_subscriptions(const std::filesystem::path& path, const Subscriptions& subs);

// The phone commands, for the device of the connection: push_key, push_subscribe,
// push_unsubscribe. Without a state: "this computer doesn't send web push".
Json handle_push_command(PushState* state, const std::string& device, const std::string& name, const Json& args);

}  // namespace qb::remote::push
