// The web push sender: each notify event not raised at this desktop goes, encrypted, to every
// subscribed device that is still paired, one request at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "remote/broadcast.hpp"
#include "remote/push/push_state.hpp"
#include "session/info_events.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::remote::push {

// The sender contact every VAPID token names (a build setting).
std::string_view vapid_subject();

// The payload: {"body","id","reason","title"} compact; the title is cut first, then the body, so
// that the encrypted message fits one record.
std::string push_payload(const session::event::Notify& note);

// One push request for `target` carrying `payload`, signed as of `now` (seconds since the epoch).
// Gives the service's status; throws when the message cannot be built or sent.
int send_push(const PushState& state, const PushTarget& target, std::string_view payload, int64_t now);

// Whether a device is paired with this one now; throws when that cannot be found out.
using PairedCheck = std::function<boost::asio::awaitable<bool>(const std::string& device)>;

// One event's pass over a snapshot of the subscriptions: devices no longer paired lose their
// subscription unsent; the others get the message, requests run on `pool` one after another; a 404
// or 410 expires the subscription that was sent to. Every other failure skips the device silently.
boost::asio::awaitable<void> push_notify(PushState& state, const PairedCheck& is_paired,
                                         const session::event::Notify& note, boost::asio::any_io_executor pool);

// The sender's task: every notify event without at_mac from `events`, pushed as push_notify does,
// with the device map of `sync` as the paired check; events lost to lag are not pushed. Ends when
// the channel closes.
boost::asio::awaitable<void> run_push_sender(std::shared_ptr<PushState> state, std::shared_ptr<sync::Inner> sync,
                                             Broadcast<session::SessionEvent>::Receiver events,
                                             boost::asio::any_io_executor pool);
// Spawns run_push_sender on the endpoint's executor and returns at once.
void start_push_sender(std::shared_ptr<PushState> state, std::shared_ptr<sync::Inner> sync,
                       Broadcast<session::SessionEvent>::Receiver events, boost::asio::any_io_executor pool);

}  // namespace qb::remote::push
