#include "platform/keyring/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/proc/shared_library.hpp"

namespace qb {

namespace {

// libsecret, opened on first use (see platform/proc/shared_library.hpp); the GLib functions come
// through it too, as libsecret depends on GLib.
struct SecretApi {
  decltype(&::g_dbus_connection_call_sync) g_dbus_connection_call_sync;
  decltype(&::g_dbus_error_strip_remote_error) g_dbus_error_strip_remote_error;
  decltype(&::g_dbus_proxy_get_connection) g_dbus_proxy_get_connection;
  decltype(&::g_dbus_proxy_get_name) g_dbus_proxy_get_name;
  decltype(&::g_error_free) g_error_free;
  decltype(&::g_hash_table_unref) g_hash_table_unref;
  decltype(&::g_list_free_full) g_list_free_full;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::g_variant_unref) g_variant_unref;
  decltype(&::secret_attributes_build) secret_attributes_build;
  decltype(&::secret_item_get_locked) secret_item_get_locked;
  decltype(&::secret_item_get_secret) secret_item_get_secret;
  decltype(&::secret_item_load_secret_sync) secret_item_load_secret_sync;
  decltype(&::secret_password_clear_sync) secret_password_clear_sync;
  decltype(&::secret_password_store_sync) secret_password_store_sync;
  decltype(&::secret_service_get_sync) secret_service_get_sync;
  decltype(&::secret_service_search_sync) secret_service_search_sync;
  decltype(&::secret_value_get_text) secret_value_get_text;
  decltype(&::secret_value_unref) secret_value_unref;

  SecretApi() : library("libsecret-1.so.0") {
    library.bind(g_dbus_connection_call_sync, "g_dbus_connection_call_sync");
    library.bind(g_dbus_error_strip_remote_error, "g_dbus_error_strip_remote_error");
    library.bind(g_dbus_proxy_get_connection, "g_dbus_proxy_get_connection");
    library.bind(g_dbus_proxy_get_name, "g_dbus_proxy_get_name");
    library.bind(g_error_free, "g_error_free");
    library.bind(g_hash_table_unref, "g_hash_table_unref");
    library.bind(g_list_free_full, "g_list_free_full");
    library.bind(g_object_unref, "g_object_unref");
    library.bind(g_variant_unref, "g_variant_unref");
    library.bind(secret_attributes_build, "secret_attributes_build");
    library.bind(secret_item_get_locked, "secret_item_get_locked");
    library.bind(secret_item_get_secret, "secret_item_get_secret");
    library.bind(secret_item_load_secret_sync, "secret_item_load_secret_sync");
    library.bind(secret_password_clear_sync, "secret_password_clear_sync");
    library.bind(secret_password_store_sync, "secret_password_store_sync");
    library.bind(secret_service_get_sync, "secret_service_get_sync");
    library.bind(secret_service_search_sync, "secret_service_search_sync");
    library.bind(secret_value_get_text, "secret_value_get_text");
    library.bind(secret_value_unref, "secret_value_unref");
  }
  SharedLibrary library;
};

const SecretApi& secret_api() {
  static const SecretApi api;
  return api;
}

// Items are plain (service, username) attribute pairs under the generic schema, so other
// Secret Service tools see and can manage the same entries.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

struct GErrorPtr {
  GError* error = nullptr;
  ~GErrorPtr() {
    if (error) secret_api().g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown keyring error"; }
};

bool is_socket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a session bus can be found without starting one: D-Bus would otherwise try to
// launch a bus of its own (dbus-launch) for a process that has none.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && is_socket(std::string(runtime) + "/bus");
}

constexpr const char* kServicePath = "/org/freedesktop/secrets";

// The process's connection to the Secret Service. No session is opened here: libsecret opens one
// (encrypted where the service offers it) before the first secret travels, so an entry that holds
// nothing costs no key exchange.
struct ServiceRef {
  SecretService* service = nullptr;
  ~ServiceRef() {
    if (service) secret_api().g_object_unref(service);  // libsecret keeps its own for the process
  }
};

ServiceRef connect_service() {
  GErrorPtr error;
  ServiceRef ref;
  ref.service = secret_api().secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error.error);
  if (!ref.service) throw KeyringUnavailable("no keyring is available: " + error.text());
  return ref;
}

// The items a search found, released with their list.
struct FoundItems {
  GList* items = nullptr;
  ~FoundItems() {
    if (items) secret_api().g_list_free_full(items, secret_api().g_object_unref);
  }
};

}  // namespace

KeyringEntry KeyringEntry::open(std::string service, std::string user) {
  if (!has_session_bus()) {
    throw KeyringUnavailable("no keyring is available: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  ServiceRef ref = connect_service();
  // A ping starts the service where the bus can and proves that one answers.
  GErrorPtr error;
  auto* proxy = reinterpret_cast<GDBusProxy*>(ref.service);  // a SecretService is a GDBusProxy
  GVariant* reply = secret_api().g_dbus_connection_call_sync(
      secret_api().g_dbus_proxy_get_connection(proxy), secret_api().g_dbus_proxy_get_name(proxy), kServicePath,
      "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error.error);
  if (!reply) {
    secret_api().g_dbus_error_strip_remote_error(error.error);  // the bus's message, as libsecret gives it
    throw KeyringUnavailable("no keyring is available: " + error.text());
  }
  secret_api().g_variant_unref(reply);
  return KeyringEntry(std::move(service), std::move(user));
}

std::optional<std::string> KeyringEntry::read() const {
  ServiceRef ref = connect_service();
  GHashTable* attributes = secret_api().secret_attributes_build(schema(), "service", service_.c_str(), "username",
                                                                user_.c_str(), nullptr);
  GErrorPtr error;
  FoundItems found;
  found.items = secret_api().secret_service_search_sync(ref.service, schema(), attributes, SECRET_SEARCH_UNLOCK, nullptr,
                                                        &error.error);
  secret_api().g_hash_table_unref(attributes);
  if (error.error) throw Error(error.text());
  if (!found.items) return std::nullopt;
  auto* item = static_cast<SecretItem*>(found.items->data);
  if (secret_api().secret_item_get_locked(item)) return std::nullopt;  // the user declined to unlock it
  if (!secret_api().secret_item_load_secret_sync(item, nullptr, &error.error)) throw Error(error.text());
  SecretValue* secret = secret_api().secret_item_get_secret(item);
  if (!secret) return std::nullopt;
  // A secret that is not text counts as none, as it is no password.
  const gchar* text = secret_api().secret_value_get_text(secret);
  std::optional<std::string> value;
  if (text) value = std::string(text);
  secret_api().secret_value_unref(secret);  // wipes the service's copy
  return value;
}

void KeyringEntry::write(std::string_view secret) const {
  GErrorPtr error;
  std::string label = user_ + " for " + service_;
  std::string value(secret);
  gboolean ok = secret_api().secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           nullptr, &error.error, "service", service_.c_str(), "username",
                                           user_.c_str(), nullptr);
  if (!ok) throw Error(error.text());
}

bool KeyringEntry::remove() const {
  GErrorPtr error;
  gboolean removed = secret_api().secret_password_clear_sync(schema(), nullptr, &error.error, "service", service_.c_str(),
                                                "username", user_.c_str(), nullptr);
  if (error.error) throw Error(error.text());
  return removed;
}

}  // namespace qb
