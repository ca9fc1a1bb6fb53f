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
  decltype(&::g_error_free) g_error_free;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::secret_password_clear_sync) secret_password_clear_sync;
  decltype(&::secret_password_free) secret_password_free;
  decltype(&::secret_password_lookup_sync) secret_password_lookup_sync;
  decltype(&::secret_password_store_sync) secret_password_store_sync;
  decltype(&::secret_service_get_sync) secret_service_get_sync;

  SecretApi() : library("libsecret-1.so.0") {
    library.bind(g_error_free, "g_error_free");
    library.bind(g_object_unref, "g_object_unref");
    library.bind(secret_password_clear_sync, "secret_password_clear_sync");
    library.bind(secret_password_free, "secret_password_free");
    library.bind(secret_password_lookup_sync, "secret_password_lookup_sync");
    library.bind(secret_password_store_sync, "secret_password_store_sync");
    library.bind(secret_service_get_sync, "secret_service_get_sync");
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

}  // namespace

KeyringEntry KeyringEntry::open(std::string service, std::string user) {
  if (!has_session_bus()) {
    throw KeyringUnavailable("no keyring is available: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  GErrorPtr error;
  // Opening a session also proves that a Secret Service answers, and makes secrets travel
  // encrypted over the bus.
  SecretService* service_proxy = secret_api().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
  if (!service_proxy) throw KeyringUnavailable("no keyring is available: " + error.text());
  secret_api().g_object_unref(service_proxy);  // libsecret keeps its own reference for the process
  return KeyringEntry(std::move(service), std::move(user));
}

std::optional<std::string> KeyringEntry::read() const {
  GErrorPtr error;
  gchar* secret = secret_api().secret_password_lookup_sync(schema(), nullptr, &error.error, "service", service_.c_str(),
                                              "username", user_.c_str(), nullptr);
  if (error.error) throw Error(error.text());
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_api().secret_password_free(secret);  // wipes the service's copy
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
