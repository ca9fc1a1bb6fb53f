// Writes that reach a store while its exchange runs, after its news went into the replica: the import
// keeps each as a write made right after the sync, and the next exchange carries it to the other
// side, whichever moment of the exchange the write came at.
#include "replica_fixture.hpp"

namespace qb::core::replica {
namespace {

// When a's write comes: once both have put their news in and before the messages that carry
// it, or once the messages are in and only the imports are left.
enum class Moment { before_messages, before_import };

// One exchange with `during` written to a's store by another connection at `moment`.
void exchange_writing(Device& a, Device& b, const std::string& during, Moment moment) {
  auto write = [&] { a.sql(during); };
  if (moment == Moment::before_messages) exchange(a, b, write);
  else exchange(a, b, {}, write);
}

const char* kNewTask =
    "INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at) "
    "VALUES ('t9', 'g1', 'Checkout', 'todo', 2, '2026-01-05 10:00:00+00:00', '2026-01-05 10:00:00+00:00');";

TEST(ReplicaWritesDuringExchange, AWriteAfterTheExportOutlivesTheImportAndReachesThePeer) {
  struct Case {
    const char* name;
    std::string peer_before;  // b's own edit, made before the exchange
    std::string during;       // a's write during the exchange
    std::string query;
    std::string after;  // what the query gives on both sides in the end
  };
  const Case cases[] = {
      {"a cancels a task whose title b changed: both changes stay",
       "UPDATE tasks SET title = 'Basket' WHERE id = 't1'", "UPDATE tasks SET status = 'cancelled' WHERE id = 't1'",
       "SELECT title, status FROM tasks WHERE id = 't1'", "'Basket','cancelled'\n"},
      {"both change one column: the write during the exchange is the newer one",
       "UPDATE tasks SET status = 'done' WHERE id = 't1'", "UPDATE tasks SET status = 'cancelled' WHERE id = 't1'",
       "SELECT status FROM tasks WHERE id = 't1'", "'cancelled'\n"},
      {"a deletes a pattern b edited", "UPDATE patterns SET guidance = 'wait longer' WHERE id = 'p2'",
       "DELETE FROM patterns WHERE id = 'p2'", "SELECT count(*) FROM patterns WHERE id = 'p2'", "0\n"},
      {"a deletes a goal under which b edited a task: the cascade stays too",
       "UPDATE tasks SET title = 'Preface' WHERE id = 't3'", "DELETE FROM goals WHERE id = 'g2'",
       "SELECT (SELECT count(*) FROM goals WHERE id = 'g2'), (SELECT count(*) FROM tasks WHERE id = 't3')", "0,0\n"},
      {"a adds a task while b adds a criterion", "INSERT INTO criteria (task_id, position, text) VALUES ('t2', 1, 'rounds')",
       kNewTask, "SELECT title FROM tasks WHERE id = 't9' UNION ALL SELECT text FROM criteria WHERE task_id = 't2' AND position = 1",
       "'Checkout'\n'rounds'\n"},
      {"b deleted the task that a edits: the deletion wins, as in any merge", "DELETE FROM tasks WHERE id = 't2'",
       "UPDATE tasks SET status = 'done' WHERE id = 't2'", "SELECT count(*) FROM tasks WHERE id = 't2'", "0\n"},
  };
  for (const Case& c : cases) {
    for (Moment moment : {Moment::before_messages, Moment::before_import}) {
      SCOPED_TRACE(std::string(c.name) + (moment == Moment::before_messages ? ", before the messages" : ", before the import"));
      Device a, b;
      fill(a);
      exchange(a, b);
      exchange(a, b);  // both marked: the exports read their logs
      b.sql(c.peer_before);
      exchange_writing(a, b, c.during, moment);
      EXPECT_EQ(a.cli(c.query), c.after) << "after the exchange it was written in";
      EXPECT_EQ(a.cli("PRAGMA foreign_key_check"), "");
      exchange(a, b);
      EXPECT_EQ(b.cli(c.query), c.after) << "on the peer after the next";
      EXPECT_EQ(a.synced_dump(), b.synced_dump());
      // Nothing is left to send: the logs are empty again.
      exchange(a, b);
      EXPECT_EQ(a.count("SELECT count(*) FROM replica_pending") + b.count("SELECT count(*) FROM replica_pending"), 0);
    }
  }
}

// The first exchange of a store has no mark yet; a table the peer rewrote wholesale is imported
// row by row from the whole map: writes during either still stand.
TEST(ReplicaWritesDuringExchange, TheFirstExchangeAndAWholeTableImportKeepThemToo) {
  {
    SCOPED_TRACE("first exchange");
    Device a, b;
    fill(a);
    b.sql("INSERT INTO goals (id, title, status, created_at, updated_at) "
          "VALUES ('g7', 'From b', 'open', '2026-01-05 10:00:00+00:00', '2026-01-05 10:00:00+00:00')");
    exchange_writing(a, b, "UPDATE tasks SET status = 'cancelled' WHERE id = 't1'", Moment::before_import);
    exchange(a, b);
    for (Device* d : {&a, &b}) EXPECT_EQ(d->cli("SELECT status FROM tasks WHERE id = 't1'"), "'cancelled'\n");
    EXPECT_EQ(a.synced_dump(), b.synced_dump());
  }
  {
    SCOPED_TRACE("whole table");
    Device a, b;
    fill(a);
    exchange(a, b);
    exchange(a, b);
    std::string many;  // more rows than the import looks up one by one
    for (int i = 0; i < 300; ++i)
      many += "INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at) VALUES ('b" +
              std::to_string(i) + "', 'g2', 'b', 'todo', " + std::to_string(i + 1) +
              ", '2026-01-05 10:00:00+00:00', '2026-01-05 10:00:00+00:00');";
    b.sql(many + "UPDATE tasks SET title = 'Basket' WHERE id = 't1';");
    exchange_writing(a, b,
                     std::string("UPDATE tasks SET status = 'cancelled' WHERE id = 't1'; DELETE FROM tasks WHERE id = 't3';") +
                         kNewTask,
                     Moment::before_import);
    const std::string query = "SELECT id, title, status FROM tasks WHERE id IN ('t1', 't3', 't9') ORDER BY id";
    const std::string expected = "'t1','Basket','cancelled'\n't9','Checkout','todo'\n";
    EXPECT_EQ(a.cli(query), expected);
    EXPECT_EQ(a.count("SELECT count(*) FROM tasks WHERE goal_id = 'g2'"), 300);
    exchange(a, b);
    EXPECT_EQ(b.cli(query), expected);
    EXPECT_EQ(a.synced_dump(), b.synced_dump());
  }
}

}  // namespace
}  // namespace qb::core::replica
