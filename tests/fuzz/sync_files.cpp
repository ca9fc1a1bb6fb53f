// Files of device sync that other processes of the same data folder write: the session-only
// list beside the replica and the published address of the running listener. Any content gives
// a list of ids or an address that writes back to what it reads as, or nothing.
#include <filesystem>

#include "fuzz_target.hpp"
#include "p2p/endpoint_addr.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/private_folder.hpp"
#include "platform/json/json.hpp"
#include "sync/pending_pairings.hpp"

QB_FUZZ_TARGET(sync_files) {
  static const qb::PrivateTempFolder folder("qb-fuzz-sync");
  const std::filesystem::path replica = folder.path() / "replica.automerge";
  qb::write_file_atomic_unflushed(qb::sync::session_only_path(replica), input);  // a scratch file
  (void)qb::sync::load_session_only(replica);

  qb::p2p::EndpointAddr addr;
  try {
    addr = qb::p2p::endpoint_addr_from_json(qb::parse_json_strict(input));
  } catch (const std::exception&) {
    return;
  }
  const std::string text = qb::p2p::endpoint_addr_text(addr);
  qb::p2p::EndpointAddr again;
  try {
    again = qb::p2p::endpoint_addr_from_json(qb::parse_json_strict(text));
  } catch (const std::exception& e) {
    qb::fuzz::expect(false, "a written address does not read: " + std::string(e.what()));
  }
  qb::fuzz::expect(qb::p2p::endpoint_addr_text(again) == text, "a written address reads differently");
}
