// The index beside a replica file. An index that decodes must encode to the same bytes, and a
// document opened from its summary must answer from it without failing.
#include "crdt/replica_index.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

using namespace qb::crdt;

QB_FUZZ_TARGET(crdt_replica_index) {
  auto index = decode_replica_index(input);
  if (!index) return;
  qb::fuzz::expect(encode_replica_index(*index) == input, "the index encodes differently");
  Document doc = Document::open(std::string(), index->summary);
  std::vector<Hash> heads = doc.heads();
  std::vector<bool> known = doc.ancestors(heads);
  qb::fuzz::expect(known.size() == index->summary.hashes.size(), "the history has another size");
  (void)doc.missing_deps(heads);
  (void)doc.get(kRoot, "devices");
}
