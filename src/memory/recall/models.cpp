/*
 * Forwards embedding and reranking to the functions of core::embed; the object has no state of its
 * own, so one shared instance is enough.
 */
#include "memory/recall/models.hpp"

#include "core/embed/embedder.hpp"
#include "platform/error.hpp"

namespace qb::memory::recall {

std::vector<std::vector<float>> BuiltinModels::embed_batch(std::span<const std::string> texts) {
  return core::embed::embed_batch(core::embed::embedder(), texts);
}

std::vector<float> BuiltinModels::embed(std::string_view text) { return core::embed::embed(text); }

std::vector<float> BuiltinModels::rerank(std::string_view query, const std::vector<std::string>& texts) {
  if (core::embed::reranker_is_placeholder()) throw Error("the built-in reranker is a placeholder");
  return core::embed::rerank(query, texts);
}

SearchModels& builtin_models() {
  // Built once, on the first call, even when several threads make that call together.
  static BuiltinModels models;
  return models;
}

}  // namespace qb::memory::recall
