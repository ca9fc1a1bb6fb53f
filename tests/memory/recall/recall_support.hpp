// Pieces of the recall tests: search models that give the test's own vectors and scores, and a
// ledger fixture that stores learnings with chosen vectors, so every threshold is hit exactly.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/recall/models.hpp"
#include "memory/text/episode_text.hpp"

namespace qb::memory::test {

class FakeModels : public recall::SearchModels {
 public:
  // The vector of the query (any text), and the one given to back-filled texts.
  std::vector<float> query_vector = {1, 0, 0, 0, 0, 0, 0, 0};
  std::map<std::string, std::vector<float>> text_vectors;  // back-fill vector by text
  std::vector<size_t> batches;                               // sizes of the embed_batch calls
  std::vector<std::string> embedded;                         // texts embedded, in order
  int fail_batch = -1;                                       // 0-based call that fails
  int query_embeds = 0;
  bool fail_query = false;  // embedding the query throws
  // Reranker: scores per text, or an error when unset.
  std::function<std::vector<float>(const std::vector<std::string>&)> scorer;
  std::vector<size_t> rerank_sizes;

  std::vector<std::vector<float>> embed_batch(std::span<const std::string> texts) override {
    if (static_cast<int>(batches.size()) == fail_batch) {
      batches.push_back(texts.size());
      throw Error("embedding failed");
    }
    batches.push_back(texts.size());
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      embedded.push_back(t);
      auto it = text_vectors.find(t);
      out.push_back(it != text_vectors.end() ? it->second : std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1});
    }
    return out;
  }
  std::vector<float> embed(std::string_view) override {
    ++query_embeds;
    if (fail_query) throw Error("query embedding failed");
    return query_vector;
  }
  std::vector<float> rerank(std::string_view, const std::vector<std::string>& texts) override {
    rerank_sizes.push_back(texts.size());
    if (!scorer) throw Error("no reranker");
    return scorer(texts);
  }
};

inline Episode make_episode(std::string uuid, std::string created_at, std::string text, Space space = Space::private_,
                            std::optional<std::string> project = std::nullopt) {
  Episode e;
  e.uuid = std::move(uuid);
  e.author = "ann";
  e.created_at = std::move(created_at);
  e.space = space;
  e.text = std::move(text);
  e.project = std::move(project);
  return e;
}

class RecallTest : public LedgerTest {
 protected:
  FakeModels models_;

  // Stores the episode (and its learned event) and, when given, its vector and full-text row.
  Episode add(Episode e, std::optional<std::vector<float>> vec = std::nullopt) {
    learnlog::insert_episode(ledger_, e, false, std::nullopt);
    if (vec) ledger::store_vector(ledger_, e, *vec);
    return e;
  }
  std::string learning_of(const std::string& uuid) { return *learnlog::learning_of_ref(ledger_, uuid); }
  int64_t count(const std::string& sql) {
    return sqlite::query_one(ledger_.db(), sql, {}, sqlite::first_int64);
  }
};

// A unit-free vector whose first element is the similarity to FakeModels' default query.
inline std::vector<float> sim(float s, float second = 0, size_t slot = 0) {
  std::vector<float> v(8, 0.0f);
  v[0] = s;
  if (slot) v[slot] = second;
  return v;
}

}  // namespace qb::memory::test
