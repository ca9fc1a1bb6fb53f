// The sync message decoder, and a document receiving what it decoded. A decoded message must
// encode to bytes that decode to the same message; receiving it must apply it or refuse it.
#include "crdt/sync.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

using namespace qb::crdt;

QB_FUZZ_TARGET(crdt_sync_message) {
  SyncMessage message;
  try {
    message = decode_sync_message(input);
  } catch (const qb::Error&) {
    return;
  }
  std::string encoded = encode_sync_message(message);
  try {
    qb::fuzz::expect(encode_sync_message(decode_sync_message(encoded)) == encoded, "re-encoding changes the message");
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "an encoded message does not decode: " + e.chain_text());
  }
  // A peer with a little history of its own.
  Document doc;
  doc.set_actor("\x01\x02");
  doc.put(kRoot, "k", std::string("v"));
  doc.commit(1);
  SyncState state;
  try {
    receive_sync_message(doc, state, message);
    generate_sync_message(doc, state);
  } catch (const qb::Error&) {
  }
}
