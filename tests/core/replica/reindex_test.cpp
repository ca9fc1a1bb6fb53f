// The vector tables after an import: which patterns and episodes are embedded (counted
// through the embedder the import is given, which hands on to the built-in model), what
// happens to vectors of rows that went, and an embedder failure.
#include "core/replica/reindex.hpp"

#include <algorithm>

#include "core/embed/embedder.hpp"
#include "replica_fixture.hpp"
#include "testing/errors.hpp"

namespace qb::core::replica {
namespace {

using Texts = std::vector<std::string>;

Texts sorted(Texts texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

sqlite::Blob vector_of(Device& d, const std::string& query) {
  sqlite::Stmt q(d.raw, query);
  EXPECT_TRUE(q.step()) << query;
  return q.blob(0);
}

sqlite::Blob blob_of(const std::string& text) {
  auto bytes = embed::vec_to_blob(embed::embed(text));
  return sqlite::Blob(bytes.begin(), bytes.end());
}

void add_pattern(Device& d, const std::string& id, const std::string& trigger) {
  d.sql("INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, created_at, "
        "updated_at) VALUES ('" + id + "', '" + trigger + "', 'g', 'global', 0.5, 'pending', 'learned', '2026-01-01', "
        "'2026-01-01', '2026-01-01')");
}

TEST(ReplicaReindex, OnlyChangedTriggersAndMissingVectorsAreEmbedded) {
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  CountingEmbedder embedder;
  EXPECT_EQ(import_replica(b.replica, b.store, embedder).reindexed, 4u);
  // A first import has no prior triggers: every pattern is embedded, and every episode, from
  // embed_text or else its summary.
  EXPECT_EQ(sorted(embedder.texts), (Texts{"cart works", "testing the shop", "the build is slow", "user liked the plan"}));
  EXPECT_EQ(vector_of(b, "SELECT embedding FROM episode_vec WHERE rowid = (SELECT id FROM episodes WHERE summary = 'cart works')"),
            blob_of("cart works"));
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM pattern_vec"), 2);

  // a changes a trigger and an episode's text and adds a pattern and an episode; b loses the
  // vector of an unchanged pattern.
  a.sql("UPDATE patterns SET trigger = 'testing the shop page' WHERE id = 'p2';"
        "UPDATE episodes SET embed_text = 'user loved the plan' WHERE summary = 'nice';"
        "INSERT INTO episodes (kind, outcome, summary, created_at) VALUES ('replan', 'fail', 'plan was off', '2026-01-06');");
  add_pattern(a, "p3", "deploying on friday");
  b.sql("DELETE FROM pattern_vec WHERE rowid = (SELECT seq FROM patterns WHERE id = 'p1')");
  const sqlite::Blob p2_before = vector_of(b, "SELECT embedding FROM pattern_vec WHERE rowid = (SELECT seq FROM patterns WHERE id = 'p2')");
  a.export_now();
  sync(a.replica, b.replica);
  embedder.texts.clear();
  EXPECT_EQ(import_replica(b.replica, b.store, embedder).reindexed, 4u);
  // The episode whose text changed keeps its vector; an existing vector is never redone.
  EXPECT_EQ(sorted(embedder.texts), (Texts{"deploying on friday", "plan was off", "testing the shop page", "the build is slow"}));
  EXPECT_NE(vector_of(b, "SELECT embedding FROM pattern_vec WHERE rowid = (SELECT seq FROM patterns WHERE id = 'p2')"),
            p2_before);

  // A pattern deleted by the import takes its vector with it, uncounted.
  a.sql("DELETE FROM patterns WHERE id = 'p3'");
  a.export_now();
  sync(a.replica, b.replica);
  embedder.calls = 0;
  EXPECT_EQ(import_replica(b.replica, b.store, embedder), (ImportStats{17, 1, 0, 0}));
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM pattern_vec"), 2);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM pattern_vec WHERE rowid NOT IN (SELECT seq FROM patterns)"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM episode_vec"), 3);
}

TEST(ReplicaReindex, AnEmbedderFailureRollsTheImportBack) {
  struct Broken : TextEmbedder {
    std::vector<std::vector<float>> embed(std::span<const std::string>) override { throw Error("the model broke"); }
  } broken;
  Device a, b;
  fill(a);
  a.export_now();
  sync(a.replica, b.replica);
  const std::string before = b.synced_dump();
  EXPECT_EQ(qb::testing::error_of([&] { import_replica(b.replica, b.store, broken); }), "the model broke");
  EXPECT_EQ(b.synced_dump(), before);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM pattern_vec") + b.count("SELECT COUNT(*) FROM episode_vec"), 0);
}

}  // namespace
}  // namespace qb::core::replica
