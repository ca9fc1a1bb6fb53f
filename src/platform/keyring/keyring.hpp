// The OS keyring: secrets kept by the desktop's Secret Service, addressed by a (service, user)
// pair. Secrets travel to the service over an encrypted session where the service offers one
// and are never written to a file by this program; with no keyring, the operations fail and say so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qb {

// Thrown when there is no keyring to talk to (no session bus, no Secret Service running).
// Its message begins "no keyring is available".
class KeyringUnavailable : public Error {
 public:
  using Error::Error;
};

// One entry of the keyring. Opening checks that a keyring answers; the entry itself may
// or may not hold a secret.
class KeyringEntry {
 public:
  // Connects to the Secret Service. Throws KeyringUnavailable when there is none.
  static KeyringEntry open(std::string service, std::string user);

  // The stored secret; nothing when the entry holds none. Other failures (a locked keyring
  // that cannot be unlocked, a broken service) throw Error with the service's message.
  std::optional<std::string> read() const;
  // Stores `secret`, replacing any earlier one. Throws Error on failure.
  void write(std::string_view secret) const;
  // Removes the secret: true when there was one, false when the entry held none.
  // Throws Error on other failures.
  bool remove() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  KeyringEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

}  // namespace qb
