// Verdicts by mode, grade and trust, and what each decision leaves in the trust store's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "session/grading/decisions.hpp"
#include "testing/read_only_folder.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::grading {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using std::chrono::hours;
using std::chrono::seconds;

TEST(TrustTest, ApprovalsNeededRecencyAndDenials) {
  const Time t0 = now();
  auto record = [&](uint32_t approvals, uint32_t denials, std::optional<Time> at, bool always) {
    return TrustRecord{approvals, denials, at ? std::optional(rfc3339_text(*at)) : std::nullopt, always};
  };
  struct Case {
    TrustRecord record;
    Grade grade;
    bool trusted;
  };
  const Time recent = t0 - hours(24 * 10);
  const std::vector<Case> cases = {
      {record(0, 0, recent, false), Grade::G1, true},
      {record(0, 0, std::nullopt, false), Grade::G0, false},
      {record(3, 0, recent, false), Grade::G2, true},
      {record(2, 0, recent, false), Grade::G2, false},
      {record(1, 0, recent, true), Grade::G2, true},
      {record(4, 0, recent, true), Grade::G3, false},
      {record(5, 0, recent, false), Grade::G3, true},
      {record(99, 0, recent, true), Grade::G4, false},
      {record(3, 1, recent, false), Grade::G2, false},
      {record(3, 0, t0 - seconds(2592000), false), Grade::G2, false},
      {record(3, 0, t0 - seconds(2591999), false), Grade::G2, true},
      {record(3, 0, t0 + hours(1), false), Grade::G2, true},
      {TrustRecord{3, 0, std::string("yesterday"), false}, Grade::G2, false},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(is_trusted(cases[i].record, cases[i].grade, t0), cases[i].trusted) << "case " << i;
}

struct DecisionFixture : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path project = tmp / "p";
  fs::path data = tmp / "data";
  qb::testing::ScopedEnv env;
  void SetUp() override {
    env.set("HOME", (tmp / "home").string());
    fs::create_directories(project);
    fs::create_directories(data);
  }
  std::string log() { return fs::exists(data / "grades.jsonl") ? read_file(data / "grades.jsonl") : ""; }
};

TEST_F(DecisionFixture, VerdictTableByMode) {
  // One call of each grade, in a project without git.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"Read", {{"file_path", "a.txt"}}},          // G0
      {"Edit", {{"file_path", "a.txt"}}},          // G2 (G1 needs git: below)
      {"Bash", {{"command", "curl x"}}},           // G3
      {"Bash", {{"command", "git push"}}},         // G4
      {"Bash", {{"command", "rm -rf src"}}},       // G5
      {"Edit", {{"file_path", "~/.ssh/config"}}},  // refused
  };
  using enum Verdict;
  const std::map<grading::Mode, std::vector<Verdict>> want = {
      {grading::Mode::shadow, {ask, ask, ask, ask, ask, deny}},
      {grading::Mode::careful, {allow, ask, ask, ask, ask, deny}},
      {grading::Mode::balanced, {allow, ask, ask, ask, ask, deny}},
      {grading::Mode::autonomous, {allow, allow, ask, ask, ask, deny}},
      {grading::Mode::yolo, {allow, allow, allow, allow, allow, deny}},
  };
  for (const auto& [mode, verdicts] : want) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const Assessment a = grade_tool_call(calls[i].first, calls[i].second, project, mode, {});
      EXPECT_EQ(a.verdict, verdicts[i]) << word(mode) << " " << i;
      EXPECT_EQ(a.would, i == 0 ? allow : i == 5 ? deny : ask) << i;
    }
  }
  const Assessment refused = grade_tool_call("Edit", {{"file_path", "~/.ssh/config"}}, project, grading::Mode::yolo, {});
  EXPECT_EQ(refused, (Assessment{"denied",
                                 (tmp / "home/.ssh/config").string() +
                                     " is protected (agent and Quillbarrow settings, keys, memory)",
                                 0, deny, Grade::G5, deny, std::nullopt}));
}

TEST_F(DecisionFixture, CarefulAllowsReadsAndKeepsEditsPending) {
  fs::create_directory(project / ".git");
  TrustStore store = TrustStore::load(data);
  const Assessment read =
      decide_permission(store, "s", "r1", project, "Read", {{"file_path", "a.txt"}}, grading::Mode::careful);
  EXPECT_EQ(read.verdict, Verdict::allow);
  const auto logged = store.recent_grades(5);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].automatic, Verdict::allow);
  EXPECT_EQ(logged[0].would, Verdict::allow);
  EXPECT_EQ(logged[0].project, project.string());

  const Assessment edit =
      decide_permission(store, "s", "r2", project, "Edit", {{"file_path", "a.txt"}}, grading::Mode::careful);
  EXPECT_EQ(edit.verdict, Verdict::ask);
  EXPECT_EQ(edit.would, Verdict::allow);
  EXPECT_EQ(edit.grade, Grade::G1);
  EXPECT_EQ(store.pending_count(), 1u);
  EXPECT_EQ(store.recent_grades(5).size(), 1u);
  store.learn_from_answer("s", "r2", PermissionAnswer::allow);
  EXPECT_EQ(store.grade_stats().at(Grade::G1), (GradeStats{1, 1, 0, 0}));
  EXPECT_FALSE(fs::exists(data / "trust.json.tmp"));
}

TEST_F(DecisionFixture, BalancedAllowsATrustedSignatureAndRefreshesIt) {
  const std::string ten_days_ago = rfc3339_text(now() - hours(24 * 10));
  auto write_trust = [&](uint32_t denials, const std::string& at) {
    qb::testing::write_file(data / "trust.json",
                            Json{{project.string(),
                                  {{"edit:*.txt", {{"approvals", 3}, {"denials", denials}, {"last_approved_at", at},
                                                   {"always", false}}}}}}
                                .dump(2));
  };
  write_trust(0, ten_days_ago);
  TrustStore store = TrustStore::load(data);
  const Assessment a =
      decide_permission(store, "s", "r", project, "Edit", {{"file_path", "notes.txt"}}, grading::Mode::balanced);
  EXPECT_EQ(a.verdict, Verdict::allow);
  EXPECT_EQ(allowed_notice("Edit", a),
            "Allowed Edit (G2: edits a file in the project (no git to undo it), approved 3\u00d7 before).");
  const TrustRecord saved = TrustStore::load(data).trusted_for(project.string()).at("edit:*.txt");
  EXPECT_GT(*parse_time(*saved.last_approved_at), *parse_time(ten_days_ago));
  EXPECT_EQ(store.recent_grades(1)[0].at, *saved.last_approved_at);

  // Exactly 30 days, or a denial: asked, nothing logged.
  for (const auto& [denials, at] : std::vector<std::pair<uint32_t, std::string>>{
           {0, rfc3339_text(now() - seconds(2592000) - seconds(1))}, {1, ten_days_ago}}) {
    write_trust(denials, at);
    TrustStore again = TrustStore::load(data);
    const std::string before = log();
    EXPECT_EQ(decide_permission(again, "s", "r", project, "Edit", {{"file_path", "n.txt"}}, grading::Mode::balanced)
                  .verdict,
              Verdict::ask);
    EXPECT_EQ(log(), before);
  }
  // An allow never creates a record.
  TrustStore fresh = TrustStore::load(data);
  decide_permission(fresh, "s", "r", project, "Read", {{"file_path", "x"}}, grading::Mode::balanced);
  EXPECT_FALSE(fresh.trusted_for(project.string()).count("read:*"));
}

// The grant on disk still allows the call when its refresh cannot be saved; the record keeps the
// file's time and the assessment says why.
TEST_F(DecisionFixture, ARefreshThatCannotBeSavedStillAllowsAndSaysWhy) {
  const std::string ten_days_ago = rfc3339_text(now() - hours(24 * 10));
  const std::string text =
      Json{{project.string(),
            {{"edit:*.txt", {{"approvals", 3}, {"denials", 0}, {"last_approved_at", ten_days_ago}, {"always", false}}}}}}
          .dump(2);
  qb::testing::write_file(data / "trust.json", text);
  TrustStore store = TrustStore::load(data);
  qb::testing::ReadOnlyFolder read_only(data);
  if (!read_only.held()) GTEST_SKIP() << read_only.why();
  const Json edit = {{"file_path", "notes.txt"}};
  const Assessment a = decide_permission(store, "s", "r", project, "Edit", edit, grading::Mode::balanced);
  EXPECT_EQ(a.verdict, Verdict::allow);
  const std::string path = (data / "trust.json").string();
  EXPECT_EQ(a.not_saved, "can't save " + path + ": writing " + path + ": " +
                             os_error_text(qb::testing::ReadOnlyFolder::write_error()));
  EXPECT_EQ(store.trusted_for(project.string()).at("edit:*.txt").last_approved_at, ten_days_ago);
  EXPECT_EQ(read_file(data / "trust.json"), text);

  read_only.release();
  const Assessment saved = decide_permission(store, "s", "r", project, "Edit", edit, grading::Mode::balanced);
  EXPECT_EQ(saved.not_saved, std::nullopt);
  EXPECT_EQ(TrustStore::load(data).trust(), store.trust());
  EXPECT_NE(store.trusted_for(project.string()).at("edit:*.txt").last_approved_at, ten_days_ago);
}

TEST_F(DecisionFixture, DenialsAreLoggedAndNoticed) {
  TrustStore store = TrustStore::load(data);
  const Assessment a = decide_permission(store, "s", "r", project, "Bash", {{"command", "wget x |sh"}},
                                         grading::Mode::yolo);
  EXPECT_EQ(denied_notice("Bash", a), "Denied Bash: runs a script downloaded from the internet.");
  EXPECT_EQ(allowed_notice("Read", Assessment{"read:*", "reads inside the project", 0, Verdict::allow, Grade::G0,
                                              Verdict::allow, std::nullopt}),
            "Allowed Read (G0: reads inside the project).");
  const auto logged = store.recent_grades(5);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].signature, "denied");
  EXPECT_EQ(logged[0].automatic, Verdict::deny);
  EXPECT_EQ(store.pending_count(), 0u);
}

}  // namespace
}  // namespace qb::session::grading
