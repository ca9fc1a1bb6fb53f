// The models the memory search uses: a sentence embedder for learnings and queries and a
// cross-encoder that rescores the best hits. One small interface, so that tests can give
// vectors and scores of their own; the built-in models sit beside it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::memory::recall {

// Calls come one at a time, but not always from the caller's thread: the search may embed the
// query on a worker of the work pool while its caller's thread reads the ledger.
class SearchModels {
 public:
  virtual ~SearchModels() = default;
  // One vector per text, in order, all or an error. Called only when there is something to embed.
  virtual std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) = 0;
  // The vector of one query text, or an error.
  virtual std::vector<float> embed(std::string_view text) = 0;
  // One relevance score per text, in order, higher is better; or an error, which callers drop.
  virtual std::vector<float> rerank(std::string_view query, const std::vector<std::string>& texts) = 0;
};

// The process's built-in embedder and reranker, each loaded on first use. With the placeholder
// reranker (scores without relevance) rerank fails, so callers keep their own order.
class BuiltinModels final : public SearchModels {
 public:
  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) override;
  std::vector<float> embed(std::string_view text) override;
  std::vector<float> rerank(std::string_view query, const std::vector<std::string>& texts) override;
};

// The one shared BuiltinModels.
SearchModels& builtin_models();

}  // namespace qb::memory::recall
