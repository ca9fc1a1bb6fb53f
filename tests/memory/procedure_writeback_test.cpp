// Procedure write-back on a real ledger: the mark, re-reading the open turn, known procedures.
#include "memory/hooks/procedure_writeback.hpp"

#include <gtest/gtest.h>

#include "memory/learnlog/event_store.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/research/episode_check.hpp"

namespace qb::memory::test {
namespace {

std::string wb_prompt(const std::string& text) { return Json{{"type", "user"}, {"message", {{"content", text}}}}.dump() + "\n"; }
std::string wb_run(const std::string& id, const std::string& command, bool ok) {
  Json use = {{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", command}}}};
  Json res = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "out"}, {"is_error", !ok}};
  return Json{{"type", "assistant"}, {"message", {{"content", Json::array({use})}}}}.dump() + "\n" +
         Json{{"type", "user"}, {"message", {{"content", Json::array({res})}}}}.dump() + "\n";
}

class WriteBackTest : public LedgerTest {
 protected:
  settings::MemoryConfig config_ = [] {
    settings::MemoryConfig c;
    c.user_id = "ann";
    return c;
  }();
  std::vector<Episode> write(const std::string& text, const std::string& session = "s1") {
    return hooks::write_back(config_, ledger_, session, text, "app");
  }
};

TEST_F(WriteBackTest, ReadsOnlyWhatIsNewAndSkipsKnownProcedures) {
  std::string t = wb_prompt("fix the build") + wb_run("1", "go test ./...", false) + wb_run("2", "go test -count=1 ./...", true);
  auto first = write(t);
  ASSERT_EQ(first.size(), 1u);
  const Episode& e = first[0];
  EXPECT_EQ(e.space, Space::private_);
  EXPECT_EQ(e.kind, Kind::procedure);
  EXPECT_EQ(e.project, "app");
  EXPECT_EQ(e.author, "ann");
  EXPECT_EQ(e.text, "In this project `go test ./...` fails (out); run `go test -count=1 ./...` instead. It passes when it works.");
  EXPECT_EQ(e.procedure, (Procedure{"fix the build", "go test ./...", "out", {"go test -count=1 ./..."}, "go test -count=1 ./..."}));
  EXPECT_NO_THROW(research::check_episode(e));
  EXPECT_TRUE(learnlog::learning_of_ref(ledger_, e.uuid));
  EXPECT_EQ(ledger::meta_get(ledger_, "procedures:s1"), "6");  // five lines and the empty piece after the last
  EXPECT_TRUE(write(t).empty());
  EXPECT_EQ(ledger::meta_get(ledger_, "procedures:s1"), "6");

  // The turn goes on: it is read again from its prompt; the known pair is not written twice, a
  // near-duplicate text is not either, a new pair is.
  t += wb_run("3", "go test ./...", false) + wb_run("4", "go test -count=1 ./...", true) +
       wb_run("5", "npm run lint", false) + wb_run("6", "npm install", true) + wb_run("7", "npm run lint", true);
  auto second = write(t);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].procedure->failed, "npm run lint");
  EXPECT_EQ(ledger::meta_get(ledger_, "procedures:s1"), "16");

  // An unreadable mark reads the whole transcript again; everything is known.
  ledger::meta_put(ledger_, "procedures:s1", "abc");
  EXPECT_TRUE(write(t).empty());
  EXPECT_EQ(ledger::count_episodes(ledger_, std::nullopt), 2);
}

TEST_F(WriteBackTest, NearDuplicatesWithinOneCallAndAFailedInsert) {
  // Two pairs whose sentences share their words: the second is a near duplicate of the first.
  std::string t = wb_prompt("x") + wb_run("1", "make check", false) + wb_run("2", "make check V=1", true) +
                  wb_run("3", "make check V=1 -k", false) + wb_run("4", "make check V=1", true);
  auto written = write(t, "s2");
  EXPECT_EQ(written.size(), 1u);
  // A failure inside the call leaves neither learnings nor the mark behind.
  std::string other = wb_prompt("y") + wb_run("1", "cargo build", false) + wb_run("2", "cargo build --offline", true);
  ledger_.db().exec("CREATE TEMP TRIGGER no_eps BEFORE INSERT ON episodes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_of([&] { write(other, "s3"); }), "refused");
  EXPECT_EQ(ledger::meta_get(ledger_, "procedures:s3"), std::nullopt);
  EXPECT_EQ(ledger::count_episodes(ledger_, std::nullopt), 1);
}

}  // namespace
}  // namespace qb::memory::test
