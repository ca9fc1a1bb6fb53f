// Who the team protocol serves in full: active members of any team here, and devices answered a
// join a moment ago until their join lands, never a former member; the team files are read again
// once they change, and a file that does not read, or is gone, vouches for no one while the
// others still do.
#include "team/admission.hpp"

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

TEST(TeamAdmission, MembersAndAnsweredJoinersAreKnownFormerMembersAndStrangersNot) {
  testing::TempDir dir;
  auto teams = open_teams(dir.path(), dir.path() / "ledger.db");
  const std::string crew = create_team(*teams, "Crew", "Ann").id;
  create_team(*teams, "Other", "Ann");
  const p2p::SecretKey bob = p2p::SecretKey::generate(), cy = p2p::SecretKey::generate(),
                      dee = p2p::SecretKey::generate();
  const std::shared_ptr<Admission> admission = admission_of(*teams);
  EXPECT_EQ(admission, admission_of(*teams));
  EXPECT_TRUE(admission->knows(*teams, teams->id));
  EXPECT_FALSE(admission->knows(*teams, member_id(bob)));

  auto join = [&](const p2p::SecretKey& key, const char* name) {
    const Grant grant = make_invite(*teams, crew, Role::member, {teams->key.public_key(), {}, {}, {}}).grant;
    with_team_lock(*teams, crew, [&](TeamFile& f) { admitted_join(f.log, key, grant, name, teams->key); });
  };
  // Bob joins Crew. Cy and Dee are answered a join, and are known before their joins land.
  // Dee's lands, and she is removed straight after, within the window: a stranger. Answered a
  // join again, she is known again.
  join(bob, "Bob");
  EXPECT_TRUE(admission->knows(*teams, member_id(bob)));
  EXPECT_FALSE(admission->knows(*teams, member_id(cy)));
  admission->remember_joiner(*teams, member_id(cy));
  admission->remember_joiner(*teams, member_id(dee));
  EXPECT_TRUE(admission->knows(*teams, member_id(cy)));
  EXPECT_TRUE(admission->knows(*teams, member_id(dee)));
  join(dee, "Dee");
  EXPECT_TRUE(admission->knows(*teams, member_id(dee)));
  remove_member(*teams, crew, member_id(dee));
  EXPECT_FALSE(admission->knows(*teams, member_id(dee)));
  EXPECT_TRUE(admission->knows(*teams, member_id(cy)));
  EXPECT_TRUE(admission->knows(*teams, member_id(bob)));
  admission->remember_joiner(*teams, member_id(dee));
  EXPECT_TRUE(admission->knows(*teams, member_id(dee)));

  // Crew's file damaged: Bob, a member there only, is a stranger until it reads again.
  const std::string bytes = read_file(team_file_path(*teams, crew));
  write_file_atomic(team_file_path(*teams, crew), "{");
  EXPECT_FALSE(admission->knows(*teams, member_id(bob)));
  EXPECT_TRUE(admission->knows(*teams, teams->id));  // Other still vouches
  write_file_atomic(team_file_path(*teams, crew), bytes);
  EXPECT_TRUE(admission->knows(*teams, member_id(bob)));
  std::filesystem::remove(team_file_path(*teams, crew));
  EXPECT_FALSE(admission->knows(*teams, member_id(bob)));
}

}  // namespace
}  // namespace qb::team
