// The [sync] relay settings turned into what this device's endpoint is built with: the user's own
// relays (their URLs checked and normalised, the relay token attached), extra trusted roots for
// them, and the endpoint configuration of the relay mode; and the connection check behind
// `qb relay check` and `qb relay set`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "p2p/endpoint.hpp"

namespace qb::sync {

// The own relays of sync.relay_urls, one per distinct URL after normalisation (WHATWG: trimmed,
// scheme and host lower-cased, default port dropped), each with the relay token when one is in
// force (relay_token_override); nothing when the list is empty. Only https is accepted, or plain
// http to this computer (localhost, 127.0.0.1 or [::1] as the parser writes the host). Throws for
// the first bad entry "sync.relay_urls: {} is not a URL" (the configured text, quoted; the
// parser's reason as cause) or "sync.relay_urls: {} must use https:// (plain http only for a
// relay on this computer)" (the configured text as it is). Never shows the token.
std::optional<std::vector<p2p::RelayNode>> relay_map(const core::SyncConfig& sync);

// The certificates of sync.relay_ca_file as DER, in file order (other PEM sections skipped);
// nothing when the setting is unset. Throws "sync.relay_ca_file: reading {}" (the system's error
// as cause), "sync.relay_ca_file: {} is not PEM certificates" (the reader's reason as cause) or
// "sync.relay_ca_file: no certificates in {}".
std::optional<std::vector<std::string>> relay_ca_roots(const core::SyncConfig& sync);

// The endpoint configuration: relays off when sync.relay is false; else exactly the own relays
// when there are any; else the default configuration. Extra roots are trusted in every mode.
p2p::EndpointConfig build_endpoint(const std::optional<std::vector<p2p::RelayNode>>& own_relays,
                                   const core::SyncConfig& sync,
                                   const std::optional<std::vector<std::string>>& extra_roots,
                                   std::optional<p2p::SecretKey> secret_key);

// Starts a throw-away endpoint with exactly the own relays (whatever sync.relay says), waits
// until it is registered with one or every one has failed once (at most 15 s), closes it and
// returns that relay's URL. Throws "no own relay set (sync.relay_urls): devices connect over
// direct addresses only; set one with `qb relay set <URL>`" before binding anything when there
// are none, the errors of relay_map and relay_ca_roots, "starting a test endpoint" over a bind
// failure, and "couldn't connect to {}: check the URL, that the server is up and reachable (TCP
// {ports}), ..." with the configured URLs joined by ", " and their ports, over each relay's own
// reason ("{url}: {why}", joined by "; "); with " in 15 s" after the URLs and no cause when no
// relay answered at all. Blocks the calling thread (runs its own I/O loop).
std::string check_relay(const core::SyncConfig& sync);

}  // namespace qb::sync
