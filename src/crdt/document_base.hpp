// What a document opened from saved bytes keeps of them: the saved document chunk's maps and the
// translation between the chunk's actor numbers and the document's, for the parts of the
// document (loading, reading, applying, saving) that take maps in from the chunk one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/document.hpp"
#include "crdt/document_columns.hpp"

namespace qb::crdt {

struct Document::Base {
  std::shared_ptr<const Lazy> saved;
  std::unique_ptr<SavedMaps> maps;  // of the document chunk the saved bytes start with
  std::vector<uint32_t> actors;     // the document's index of each of the chunk's actors
  std::vector<uint32_t> in_chunk;   // the chunk's index of each of the document's actors, or none

  OpId id_of(const DocumentChunk::Id& id) const {
    return id.counter == 0 ? OpId{0, 0} : OpId{id.counter, actors[id.actor]};
  }
  std::optional<DocumentChunk::Id> chunk_id(const OpId& id) const {
    if (id.counter == 0) return DocumentChunk::Id{};
    if (id.actor >= in_chunk.size() || in_chunk[id.actor] == UINT32_MAX) return std::nullopt;
    return DocumentChunk::Id{id.counter, in_chunk[id.actor]};
  }
  // The rows of the map `id` in the chunk, or nothing.
  std::optional<std::pair<uint32_t, uint32_t>> rows_of(const OpId& id) const {
    auto c = chunk_id(id);
    return c ? maps->rows_of(*c) : std::nullopt;
  }
  std::optional<uint32_t> made_at(const OpId& id) const {
    auto c = chunk_id(id);
    return c && id.counter != 0 ? maps->made_at(*c) : std::nullopt;
  }
};

}  // namespace qb::crdt
