// A stranger's one message to the team protocol, answered as the listener answers a device that
// is no member: any bytes up to a stranger's request size (the frame reader refuses longer ones
// unread) are refused with a reason, or, for a join on an invite that the team's admin signed,
// answered with the team's log. No entry a fuzzer can sign makes the stranger a member, so the
// answer always reads as a reply, no sync is answered in full and the team file is never
// written. The team is made once, from a fixed key and fixed texts, so that a seed can hold an
// invite that checks out.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "team/admission.hpp"
#include "team/serve.hpp"
#include "team/signatures.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb::team;

constexpr const char* kFuzzTeam = "00000000-0000-4000-8000-0000000000aa";
// Who asks: a device id that no entry of the team names.
constexpr const char* kFuzzStranger = "abababababababababababababababababababababababababababababababab";

struct JoinFixture {
  fs::path home;
  std::shared_ptr<Teams> teams;
  std::string file_bytes;
  std::vector<Entry> entries;

  JoinFixture() {
    char dir[] = "/tmp/qb-fuzz-join-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("no temporary folder");
    home = dir;
    // The admin's device key: 32 bytes of 1.
    fs::create_directories(home / "sync");
    qb::write_file_atomic(home / "sync" / "device.key", std::string(32, '\x01'));
    teams = open_teams(home, home / "ledger.db");
    Entry create{kFuzzTeam, kFuzzTeam, "2025-01-01T00:00:00Z", teams->id, {}, CreateOp{"Crew", "Ann"}, ""};
    sign_entry(create, teams->key);
    TeamFile file;
    file.log = Log{kFuzzTeam, {create}};
    save_team(*teams, kFuzzTeam, file);
    entries = file.log.entries;
    file_bytes = qb::read_file(team_file_path(*teams, kFuzzTeam));
  }
  ~JoinFixture() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
};

const JoinFixture& join_fixture() {
  static const JoinFixture fixture;
  return fixture;
}

}  // namespace

QB_FUZZ_TARGET(team_join_request) {
  if (input.size() > kStrangerRequestLimit) return;
  const JoinFixture& f = join_fixture();
  std::string answer;
  try {
    const StrangerAnswer answered = answer_stranger_message(*f.teams, kFuzzStranger, input);
    qb::fuzz::expect(!answered.member_of, "a stranger answered as a member");
    answer = answered.out;
  } catch (const qb::Error&) {
    return;  // no request: the connection ends without an answer
  }
  const Reply reply = read_reply(answer);
  qb::fuzz::expect(reply.ok != reply.error.has_value(), "an answer both ok and refused, or neither");
  if (reply.ok) {
    const Request request = read_request(input);
    qb::fuzz::expect(request.grant && verify_grant(*request.grant) && request.grant->by == f.teams->id,
                     "a join answered on an invite the admin did not sign");
    qb::fuzz::expect(reply.entries == f.entries, "a join answered with another log");
  } else {
    qb::fuzz::expect(reply.entries.empty() && reply.keys.empty() && reply.episodes.empty(),
                     "a refusal that carries the team's data");
  }
  qb::fuzz::expect(qb::read_file(team_file_path(*f.teams, kFuzzTeam)) == f.file_bytes, "the team file changed");
}
