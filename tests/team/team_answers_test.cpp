/*
 * Pins the exact JSON text and error text that team commands give back. The first tests build
 * summaries and sync outcomes by hand, pass them through the JSON functions and compare the dumped
 * string, so a renamed key or a changed null shows up as a text difference. The last test runs
 * whole commands through a helper that opens a fresh team store, drives the coroutine to
 * completion and turns a thrown exception into its text. Between them they show which argument
 * errors are found before the check for an endpoint.
 */
#include "team/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using testing::error_of;

TeamSummary answer_summary() {
  TeamSummary s{"8b489fd8-fba6-48fd-b57f-42020fff4bbf", "Crew", std::nullopt, {}, std::nullopt};
  return s;
}

// Absent optionals are written as null instead of being dropped, so a reader can count on the keys
// being there. The two dumps cover the same summary before and after its optional parts are
// filled.
TEST(TeamAnswers, SummaryWritesEveryKeyInByteOrderWithNullsForWhatIsAbsent) {
  TeamSummary s = answer_summary();
  EXPECT_EQ(team_summary_json(s).dump(),
            "{\"backup\":null,\"id\":\"8b489fd8-fba6-48fd-b57f-42020fff4bbf\",\"members\":[],\"name\":\"Crew\","
            "\"role\":null}");
  s.role = Role::member;
  s.members.push_back(MemberRow{"ab", "Ann", Role::admin, false, "2026-01-02T03:04:05Z", "2026-01-03T00:00:00Z",
                                "sync timed out"});
  s.backup = BackupSummary{"/backups/crew", std::nullopt, "encryption failed"};
  EXPECT_EQ(team_summary_json(s).dump(),
            "{\"backup\":{\"dir\":\"/backups/crew\",\"last_at\":null,\"last_error\":\"encryption failed\"},"
            "\"id\":\"8b489fd8-fba6-48fd-b57f-42020fff4bbf\",\"members\":[{\"id\":\"ab\",\"joined_at\":"
            "\"2026-01-02T03:04:05Z\",\"last_error\":\"sync timed out\",\"last_sync_at\":\"2026-01-03T00:00:00Z\","
            "\"name\":\"Ann\",\"role\":\"admin\",\"this_device\":false}],\"name\":\"Crew\",\"role\":\"member\"}");
}

// The byte 0xff can't occur in UTF-8, so the path has no JSON text. One such summary makes the
// whole list fail, even though the summary before it is valid.
TEST(TeamAnswers, ABackupFolderThatIsNotUtf8FailsTheSummaryAndTheList) {
  TeamSummary s = answer_summary();
  s.backup = BackupSummary{"/backups/\xff", std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { team_summary_json(s); }), "path contains invalid UTF-8 characters");
  EXPECT_EQ(error_of([&] { team_summaries_json({answer_summary(), s}); }), "path contains invalid UTF-8 characters");
}

// `ok` tells whether the exchange with the peer worked, not whether the library did: "bb" has a
// library error inside its report and still gets `ok` true. An absent `library_error` loses its
// key, unlike the nulls of a summary.
TEST(TeamAnswers, SyncResultsKeepTheirOrderAndLeaveOutAnAbsentLibraryError) {
  TeamSyncReport good{"bb", 2, 3, 4, 0, "the library failed: disk full"};
  TeamSyncReport clean{"cc", 0, 1, 0, 5, std::nullopt};
  std::vector<MemberOutcome> pairs = {{"aa", std::string("could not reach the teammate: refused")},
                                      {"bb", good},
                                      {"cc", clean}};
  const Json answer = team_sync_results_json(pair_sync_outcomes("T", pairs));
  EXPECT_EQ(answer.dump(),
            "{\"results\":[{\"error\":\"could not reach the teammate: refused\",\"ok\":false,\"peer\":\"aa\","
            "\"team\":\"T\"},{\"ok\":true,\"peer\":\"bb\",\"report\":{\"collections\":0,\"entries\":2,"
            "\"library_error\":\"the library failed: disk full\",\"peer\":\"bb\",\"received\":3,\"sent\":4},"
            "\"team\":\"T\"},{\"ok\":true,\"peer\":\"cc\",\"report\":{\"collections\":5,\"entries\":0,\"peer\":\"cc\","
            "\"received\":1,\"sent\":0},\"team\":\"T\"}]}");
  EXPECT_EQ(team_sync_results_json({}).dump(), "{\"results\":[]}");
}

// team_command run to its end without an endpoint; its error text, or "" with the answer in `out`.
std::string command_without_endpoint(const std::string& name, const Json& args, Json* out = nullptr) {
  // Every call gets its own directory and ledger, so no command sees teams left by an earlier one.
  qb::testing::TempDir dir;
  auto teams = open_teams(dir.path(), dir.path() / "ledger.db");
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  std::string error;
  // The completion handler and the coroutine use locals of this function by reference. That holds
  // because `io.run()` returns only after the handler has run. On failure `out` keeps its old
  // value.
  boost::asio::co_spawn(io, team_command(name, args, teams, std::nullopt, pool.get_executor()),
                        [&](std::exception_ptr e, Json answer) {
                          if (e) error = error_of([&] { std::rethrow_exception(e); });
                          else if (out) *out = std::move(answer);
                        });
  io.run();
  pool.join();
  return error;
}

TEST(TeamAnswers, CommandsThatNeedTheEndpointSayWhenThereIsNone) {
  const std::string link_error = "not a Quillbarrow team invite (it starts with qb://team/)";
  // The team is a number here, yet the reply is about the connection, so the endpoint check comes
  // ahead of any complaint about that argument.
  EXPECT_EQ(command_without_endpoint("teams_sync", {{"team", 7}}), "still connecting; try again in a moment");
  EXPECT_EQ(command_without_endpoint("teams_invite", {{"role", "owner"}}), "unknown role `owner` (use admin or member)");
  // A role that is not a string gets past the role check and reaches the endpoint check, while the
  // string "owner" above is refused first.
  EXPECT_EQ(command_without_endpoint("teams_invite", {{"role", 3}}), "still connecting; try again in a moment");
  EXPECT_EQ(command_without_endpoint("teams_join", {{"link", "x"}}), link_error);
  Json listed;
  // Listing needs no endpoint: the empty error text means success, and a new store gives an empty
  // array, not null.
  EXPECT_EQ(command_without_endpoint("teams_list", Json::object(), &listed), "");
  EXPECT_EQ(listed["teams"], Json::array());
}

}  // namespace
}  // namespace qb::team
