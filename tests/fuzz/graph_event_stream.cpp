// Replies of the graph memory server as an event stream: any body gives the reply to the
// request asked for, holding an id, or the refusal of the stream.
#include "fuzz_target.hpp"
#include "memory/graph/client.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(graph_event_stream) {
  for (const qb::Json& id : {qb::Json(0), qb::Json(7), qb::Json("a")}) {
    try {
      const qb::Json reply = qb::memory::graph::match_event_stream(input, id);
      qb::fuzz::expect(reply.is_object() && reply.contains("id"), "a reply without an id");
    } catch (const qb::Error&) {
    }
  }
}
