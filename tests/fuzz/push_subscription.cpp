// Push subscriptions as phones send them: any JSON text is read and either refused with a message
// or taken as a target whose keys have the sizes the message encryption needs.
#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "remote/push/push_state.hpp"

QB_FUZZ_TARGET(push_subscription) {
  qb::Json value;
  try {
    value = qb::parse_json_strict(input);
  } catch (const qb::Error&) {
    return;
  }
  qb::remote::push::PushTarget target;
  try {
    target = qb::remote::push::parse_subscription(value);
  } catch (const qb::Error&) {
    return;
  }
  qb::fuzz::expect(target.p256dh.size() == 65 && target.auth.size() == 16, "a target with keys of the wrong size");
  qb::fuzz::expect(!target.endpoint.empty(), "a target without an endpoint");
}
