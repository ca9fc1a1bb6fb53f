// Replies of the team cloud worker and its storage: the upload URL of "/v1/put" (JSON) and a
// page of an object listing (XML). Any body is read or refused.
#include "fuzz_target.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(worker_replies) {
  using namespace qb::memory::teamsync;
  try {
    (void)read_put_url(input);
  } catch (const qb::Error&) {
  }
  try {
    const ListPage page = read_list_page(input);
    for (const auto& object : page.objects) qb::fuzz::expect(!object.key.empty(), "a listed object without a key");
  } catch (const qb::Error&) {
  }
  (void)xml_tag_text(input, "Key");
}
