/*
 * Checks browsers' push subscriptions, keeps them per device in a map mirrored to disk, and holds
 * the scalar behind the VAPID key. PushState::load reads or creates the key and reads the
 * subscriptions once; after that the map in memory leads, and a change made under the mutex
 * rewrites the whole subscriptions file. The key pair is built lazily under its own once_flag,
 * apart from that mutex. Phone requests enter through handle_push_command, while the sender works
 * on snapshots and reports dead subscriptions through expire.
 */
#include "remote/push/push_state.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstring>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/dump.hpp"
#include "platform/net/url.hpp"
#include "platform/text/base64.hpp"

namespace qb::remote::push {

namespace fs = std::filesystem;

namespace {

// Matches whole labels: updates.push.services.mozilla.com ends with a listed host and has a dot
// before it, while myfcm.googleapis.com has a "y" there and is refused. The strict size comparison
// keeps the index of that dot in range.
bool is_push_service(std::string_view host) {
  for (std::string_view service : kPushServices) {
    if (host == service) return true;
    if (host.size() > service.size() && host.ends_with(service) && host[host.size() - service.size() - 1] == '.')
      return true;
  }
  return false;
}

// A key member's bytes: trailing "=" dropped, then strict unpadded base64url. `what` names the
// member in errors ("bad `auth`").
std::string key_member(const Json& value, const char* member, const std::string& what) {
  // Stays empty when the member is missing or not a string; parse_subscription then refuses the
  // result by its length or because it is no point.
  std::string text;
  if (auto keys = value.find("keys"); keys != value.end() && keys->is_object()) {
    if (auto it = keys->find(member); it != keys->end() && it->is_string()) text = it->get<std::string>();
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  try {
    return base64url_decode(text);
  } catch (Error& e) {
    e.context(what);
    throw;
  }
}

// What an HTTP request line accepts as a target: the characters RFC 3986 allows.
void check_request_uri(std::string_view uri) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  if (uri.empty()) fail("empty string");
  for (char c : uri) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kAllowed.find(c) != std::string_view::npos;
    if (!ok) fail("invalid uri character");
  }
}

}  // namespace

// Runs when a phone subscribes and again before each send, because load takes entries from the
// file without checking them.
PushTarget parse_subscription(const Json& value) {
  const Json* endpoint = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("endpoint"); it != value.end() && it->is_string()) endpoint = &*it;
  }
  if (!endpoint) fail("no push address");
  PushTarget target;
  target.endpoint = endpoint->get<std::string>();
  Url url = with_context("not a push address", [&] { return parse_url(target.endpoint); });
  // A URL without a host gives an empty string, which matches no service and fails below.
  const std::string host = url.host.value_or("");
  if (url.scheme != "https" || !is_push_service(host)) fail("{} isn't a browser push service", host);
  target.auth = key_member(value, "auth", "bad `auth`");
  if (target.auth.size() != 16) fail("bad `auth`");
  auto point = p256_point(key_member(value, "p256dh", "bad `p256dh`"));
  if (!point) fail("bad `p256dh`");
  target.p256dh = std::move(*point);
  check_request_uri(target.endpoint);
  return target;
}

PushState::PushState(std::string scalar, fs::path path, Subscriptions subs, HttpClientOptions client)
    : scalar_(std::move(scalar)),
      path_(std::move(path)),
      client_(client),
      subs_(std::move(subs)) {}

std::shared_ptr<PushState> PushState::load(const fs::path& folder, HttpClientOptions client) {
  std::error_code ec;
  // Taken before create_folders, so that a folder that already existed keeps the permissions it
  // has.
  const bool made = !fs::exists(folder, ec);
  core::create_folders(folder, ec);
  if (ec) throw Error(os_error_text(ec.value())).context("creating " + folder.string());
  // The folder holds the private key: only its owner may look into it.
  if (made && ::chmod(folder.c_str(), 0700) != 0) throw os_error(errno, "creating " + folder.string());

  const fs::path key_path = folder / "vapid.key";
  std::optional<std::string> scalar = read_file_if_exists(key_path);
  if (scalar) {
    if (!p256_scalar_valid(*scalar)) {
      sodium_memzero(scalar->data(), scalar->size());
      throw Error("invalid P-256 private key").context("reading " + key_path.string());
    }
  } else {
    scalar = p256_new_scalar();
    // A failed write throws before a PushState exists, so no phone is given a key that the next
    // start would not find.
    write_file_atomic(key_path, *scalar, fs::perms::owner_read | fs::perms::owner_write);
  }

  const fs::path subs_path = folder / "subscriptions.json";
  Subscriptions subs;
  if (auto text = read_file_if_exists(subs_path)) {
    try {
      Json root = parse_json_strict(*text);
      if (root.is_object()) {
        for (auto& [device, sub] : root.items()) subs.emplace(device, sub);
      }
    } catch (const Error&) {
      // Not a JSON object: the phones subscribe again; the file stays until the map changes.
    }
  }

  client.total_timeout = kPushRequestLimit;
  return std::shared_ptr<PushState>(new PushState(std::move(*scalar), subs_path, std::move(subs), client));
}

PushState::~PushState() { sodium_memzero(scalar_.data(), scalar_.size()); }

const P256Key& PushState::key() const {
  // Concurrent first callers wait here for one construction. If from_scalar throws, the flag stays
  // unset and the next call tries again.
  std::call_once(key_made_, [this] {
    key_.emplace(P256Key::from_scalar(scalar_));
    public_text_ = base64url_encode(key_->public_point());
  });
  return *key_;
}

std::string PushState::public_key() const {
  // Called for its side effect: the first use fills public_text_.
  key();
  return public_text_;
}

// The caller holds m_: this reads subs_, and two writers at once could leave the older map on
// disk.
void PushState::save_locked() const { save_subscriptions(path_, subs_); }

void PushState::subscribe(const std::string& device, const Json& subscription) {
  // Throws before the map is touched, so a bad subscription leaves the device's earlier one in
  // place.
  parse_subscription(subscription);
  std::lock_guard lock(m_);
  subs_[device] = subscription;
  save_locked();
}

void PushState::unsubscribe(const std::string& device) {
  std::lock_guard lock(m_);
  if (subs_.erase(device) == 0) return;
  save_locked();
}

void PushState::expire(const std::string& device, const Json& sent) {
  std::lock_guard lock(m_);
  auto it = subs_.find(device);
  // The request ran without the lock, so the phone may have subscribed anew meanwhile; the stored
  // value then differs from `sent` and stays.
  if (it == subs_.end() || it->second != sent) return;
  subs_.erase(it);
  try {
    save_locked();
  } catch (const std::exception&) {
    // The map is what the sender goes by; the file catches up at the next change.
  }
}

Subscriptions PushState::snapshot() const {
  std::lock_guard lock(m_);
  return subs_;
}

void save_subscriptions(const fs::path& path, const Subscriptions& subs) {
  Json root = Json::object();
  for (const auto& [device, sub] : subs) root[device] = sub;
  write_file_atomic(path, dump_json(root));
}

Json handle_push_command(PushState* state, const std::string& device, const std::string& name, const Json& args) {
  if (!state) fail("this computer doesn't send web push");
  if (name == "push_key") return Json{{"key", state->public_key()}};
  if (name == "push_subscribe") {
    state->subscribe(device, Arguments(args, kOptionalArguments).value("subscription"));
    return Json::object();
  }
  if (name == "push_unsubscribe") {
    state->unsubscribe(device);
    return Json::object();
  }
  fail("unknown push command {}", name);
}

}  // namespace qb::remote::push
