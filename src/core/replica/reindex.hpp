// Bringing the vector tables of patterns and episodes back in line with their rows after an
// import. Embedding is the expensive step, so only what needs a vector is embedded: a pattern
// that is new here, lacks its vector or whose trigger the import changed, and an episode
// that lacks its vector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store/store.hpp"

namespace qb::core::replica {

// What reindexing embeds texts with.
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  // One unit vector of 384 floats per text, in order: all of them or an error.
  virtual std::vector<std::vector<float>> embed(std::span<const std::string> texts) = 0;
};

// The built-in sentence embedder. Its model loads on the first call that has texts to embed,
// so a reindex with nothing to embed never loads it. Safe from any thread.
TextEmbedder& builtin_embedder();

// Pattern id -> trigger, as read before the import changed anything.
using PriorTriggers = std::unordered_map<std::string, std::string>;
PriorTriggers prior_triggers(store::Store& store);

// Vectors already made, by the text they were made of.
using EmbeddedTexts = std::unordered_map<std::string, std::vector<float>>;

// The vectors of `texts` (each distinct text embedded once, in batches); all of them or the
// embedder's error. No texts: the embedder is not called.
EmbeddedTexts embed_texts(std::span<const std::string> texts, TextEmbedder& embedder);

// Removes the vectors of patterns and episodes that are gone (not counted), then stores a
// vector for every pattern that lacks one, is not in `prior` or whose trigger differs from it,
// and for every episode that lacks one (from embed_text, or summary when that is empty; an
// existing vector is never redone). A vector is taken from `ready` when its text is there and
// made by `embedder` otherwise. Returns how many vectors it wrote. Errors of the store or the
// embedder are thrown unchanged; run it inside the import's transaction.
uint64_t reindex_vectors(store::Store& store, const PriorTriggers& prior, TextEmbedder& embedder,
                         const EmbeddedTexts& ready = {});

}  // namespace qb::core::replica
