// The index beside a replica file ("replica.index"): the summary of the document the file holds
// (its history and its device map, DocumentSummary) with the length and SHA-256 of the file it
// was made for. An opening that finds the file as the index names it reads no ops; any other
// file is loaded in full. The index is only ever a shortcut: a missing, damaged or outdated one
// costs the full load, nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.hpp"

namespace qb::crdt {

struct ReplicaIndex {
  uint64_t file_bytes = 0;  // the length of the file it was made for
  Hash file_hash{};         // the SHA-256 of those bytes
  uint64_t base_bytes = 0;  // of them, the document chunk the file starts with (0: none)
  DocumentSummary summary;
};

std::string encode_replica_index(const ReplicaIndex& index);
// Nothing for bytes that are not a whole, well-formed index (its own checksum, counts within
// its length, every index in range, keys sorted, heads among the changes).
std::optional<ReplicaIndex> decode_replica_index(std::string_view bytes);

}  // namespace qb::crdt
