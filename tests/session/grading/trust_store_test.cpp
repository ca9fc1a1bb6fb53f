// trust.json and grades.jsonl as the trust store writes and reads them, in real data folders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "session/grading/trust_store.hpp"
#include "testing/errors.hpp"
#include "testing/read_only_folder.hpp"
#include "testing/testing.hpp"

namespace qb::session::grading {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

// Drives TrustStore through real folders and compares what it holds in memory with the bytes of
// trust.json and grades.jsonl. An answer takes two steps: put_pending keeps an entry like this one
// under a session and request id, then learn_from_answer takes it out, updates the project's
// record for that signature and logs the entry with its answer. Loading a second store from the
// same folder plays the part of a restart or of another process. The remaining tests start from
// damaged files, folders that can't be written and a log of 1 GB.
LogEntry pending_entry_for_store_test(const std::string& project, const std::string& signature) {
  LogEntry e;
  e.at = "2026-01-02T03:04:05.123456700+00:00";
  e.session = "s1";
  e.project = project;
  e.tool = "Edit";
  e.signature = signature;
  e.grade = Grade::G2;
  e.reason = "edits a file in the project (no git to undo it)";
  e.would = Verdict::ask;
  return e;
}

// Returns the contents and not the names, since callers check that the damaged text was kept byte
// for byte. Folder order is unspecified, so this suits comparisons with one copy at most.
std::vector<std::string> unreadable_copies_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("trust.json.unreadable-", 0) == 0) out.push_back(read_file(e.path()));
  return out;
}

TEST(TrustStoreTest, AnswersChangeRecordsAndBothFilesByteForByte) {
  qb::testing::TempDir dir;
  TrustStore store = TrustStore::load(dir.path());
  store.put_pending("s1", "r1", pending_entry_for_store_test("/p", "edit:*.txt"));
  const Time before = now();
  store.learn_from_answer("s1", "r1", PermissionAnswer::allow_always);
  const TrustRecord r = store.trusted_for("/p").at("edit:*.txt");
  ASSERT_TRUE(r.last_approved_at);
  // The second of slack keeps the check from depending on how finely the stored text records the
  // time.
  EXPECT_GE(*parse_time(*r.last_approved_at), before - std::chrono::seconds(1));
  // The fields are approvals, denials, last approval time and always, in the order the file below
  // shows them.
  EXPECT_EQ(r, (TrustRecord{1, 0, r.last_approved_at, true}));
  EXPECT_EQ(read_file(dir / "trust.json"),
            "{\n  \"/p\": {\n    \"edit:*.txt\": {\n      \"approvals\": 1,\n      \"denials\": 0,\n"
            "      \"last_approved_at\": \"" + *r.last_approved_at + "\",\n      \"always\": true\n    }\n  }\n}");
  // The logged time is the pending entry's own, not the moment of the answer. The entry had no
  // automatic verdict, so "auto" is written as null and not left out.
  EXPECT_EQ(read_file(dir / "grades.jsonl"),
            R"x({"at":"2026-01-02T03:04:05.123456700+00:00","session":"s1","project":"/p","tool":"Edit",)x"
            R"x("signature":"edit:*.txt","grade":"G2","reason":"edits a file in the project (no git to undo it)",)x"
            R"x("would":"ask","auto":null,"answer":"allow_always"})x" "\n");

  // Three approvals, then a denial: approvals back to 0, the last approval time kept.
  for (int i = 0; i < 2; ++i) {
    // The id "r" can be used again each round because answering removes the pending entry. With
    // the allow_always above, these two make three approvals.
    store.put_pending("s1", "r", pending_entry_for_store_test("/p", "edit:*.txt"));
    store.learn_from_answer("s1", "r", PermissionAnswer::allow);
  }
  const auto approved_at = store.trusted_for("/p").at("edit:*.txt").last_approved_at;
  EXPECT_EQ(store.trusted_for("/p").at("edit:*.txt").approvals, 3u);
  store.put_pending("s1", "r", pending_entry_for_store_test("/p", "edit:*.txt"));
  store.learn_from_answer("s1", "r", PermissionAnswer::deny);
  // The denial also takes back the "always" granted by the first answer.
  EXPECT_EQ(store.trusted_for("/p").at("edit:*.txt"), (TrustRecord{0, 1, approved_at, false}));
  EXPECT_EQ(TrustStore::load(dir.path()).trust(), store.trust());

  // An answer without a pending entry changes nothing; a refused call teaches nothing.
  const std::string log_before = read_file(dir / "grades.jsonl");
  store.learn_from_answer("s1", "gone", PermissionAnswer::allow);
  EXPECT_EQ(read_file(dir / "grades.jsonl"), log_before);
  // The signature "denied" stands for a refused call: even an allow leaves no record under it.
  store.put_pending("s1", "d", pending_entry_for_store_test("/p", "denied"));
  store.learn_from_answer("s1", "d", PermissionAnswer::allow);
  EXPECT_FALSE(store.trusted_for("/p").count("denied"));

  // Revoking: false for an unknown signature, the emptied project stays as {}.
  const std::string trust_before = read_file(dir / "trust.json");
  EXPECT_FALSE(store.revoke("/p", "edit:*.md"));
  // Revoking something unknown must leave the file's bytes as they were.
  EXPECT_EQ(read_file(dir / "trust.json"), trust_before);
  EXPECT_TRUE(store.revoke("/p", "edit:*.txt"));
  EXPECT_EQ(read_file(dir / "trust.json"), "{\n  \"/p\": {}\n}");
}

// The same session and request id are used twice, so b takes the place of a. The first answer uses
// up b and the second finds nothing pending, which leaves a single log line.
TEST(TrustStoreTest, SecondPendingEntryReplacesTheFirst) {
  qb::testing::TempDir dir;
  TrustStore store = TrustStore::load(dir.path());
  store.put_pending("s", "r", pending_entry_for_store_test("/p", "a"));
  store.put_pending("s", "r", pending_entry_for_store_test("/p", "b"));
  store.learn_from_answer("s", "r", PermissionAnswer::allow);
  store.learn_from_answer("s", "r", PermissionAnswer::allow);
  EXPECT_EQ(store.recent_grades(10).size(), 1u);
  EXPECT_EQ(store.recent_grades(10)[0].signature, "b");
  // No temporary file may be left beside trust.json once the save is done.
  EXPECT_FALSE(fs::exists(dir / "trust.json.tmp"));
}

TEST(TrustStoreTest, UnreadableTrustFileLoadsEmptyAndIsKeptAside) {
  // One bad record spoils the whole file, so nothing is loaded in part. The cases cover a missing
  // count, 4294967296 (one more than 32 unsigned bits hold), negative and fractional counts, wrong
  // types, keys given twice at each level, bytes that aren't UTF-8, and text that isn't a JSON
  // object.
  const std::vector<std::string> damaged = {
      R"({"/p": {"sig": {"approvals": 1, "last_approved_at": null, "always": false}}})",  // no denials
      R"({"/p": {"sig": {"approvals": 4294967296, "denials": 0}}})",
      R"({"/p": {"sig": {"approvals": 1, "denials": 0, "last_approved_at": 5}}})",
      R"({"/p": {"sig": {"approvals": 1, "denials": 0}}, "/p": {}})",
      "{\"/p\": {\"s\xff\": {\"approvals\": 1, \"denials\": 0}}}",
      R"({"/p": {"sig": {"approvals": 1, "denials": 0}, "sig": {"approvals": 2, "denials": 0}}})",
      R"({"/p": {"sig": {"approvals": 1, "denials": 0, "approvals": 2}}})",
      R"({"/p": {"sig": {"approvals": -1, "denials": 0}}})",
      R"({"/p": {"sig": {"approvals": 1.0, "denials": 0}}})",
      R"({"/p": {"sig": {"approvals": 1, "denials": 0, "always": "yes"}}})",
      R"({"/p": {"sig": [1, 0]}})",
      R"({"/p": {}} x)",
      "[]",
      "{",
  };
  for (const std::string& text : damaged) {
    qb::testing::TempDir dir;
    write_file(dir / "trust.json", text);
    TrustStore store = TrustStore::load(dir.path());
    EXPECT_TRUE(store.trust().empty()) << text;
    // Loading alone leaves the damaged file where it is; the copy is made by the first save, which
    // the answer below sets off.
    EXPECT_EQ(read_file(dir / "trust.json"), text);
    store.put_pending("s", "r", pending_entry_for_store_test("/q", "x"));
    store.learn_from_answer("s", "r", PermissionAnswer::allow);
    // Exactly one copy, with the original bytes, and the new trust.json in its place must be
    // readable again.
    EXPECT_EQ(unreadable_copies_in(dir.path()), std::vector<std::string>{text});
    EXPECT_TRUE(read_trust_map(read_file(dir / "trust.json")));
  }
  // Missing optional keys read as their defaults; unknown keys are ignored.
  const auto map = read_trust_map(R"({"/p": {"sig": {"approvals": 2, "denials": 0, "extra": 1}}})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("/p").at("sig"), (TrustRecord{2, 0, std::nullopt, false}));
}

// The desktop store loaded before the hook wrote, so its own record for a still has the older
// time. Saving its map as it stands would undo the hook's refresh; the save has to compare with
// the file and keep the later time, while still adding b.
TEST(TrustStoreTest, SaveKeepsALaterApprovalTimeAnotherProcessWrote) {
  qb::testing::TempDir dir;
  TrustStore desktop = TrustStore::load(dir.path());
  desktop.put_pending("s", "r", pending_entry_for_store_test("/p", "a"));
  desktop.learn_from_answer("s", "r", PermissionAnswer::allow);
  // The hook refreshes the record in its own process.
  TrustStore hook = TrustStore::load(dir.path());
  const std::string later = "2099-01-01T00:00:00+00:00";
  // find_record gives access to the store's own record, so the change made here is what save_trust
  // writes. The year 2099 makes it later than the time the desktop recorded.
  hook.find_record("/p", "a")->last_approved_at = later;
  hook.save_trust();
  // The desktop learns something else and saves its whole map.
  desktop.put_pending("s", "r2", pending_entry_for_store_test("/p", "b"));
  desktop.learn_from_answer("s", "r2", PermissionAnswer::allow);
  EXPECT_EQ(TrustStore::load(dir.path()).trusted_for("/p").at("a").last_approved_at, later);
  EXPECT_EQ(TrustStore::load(dir.path()).trusted_for("/p").size(), 2u);
}

// In a folder that cannot be written, revoking and answering fail with the save's error, and the
// store goes on holding what trust.json holds (which is what the hook goes by).
TEST(TrustStoreTest, AFailedSaveIsAnErrorAndTheRecordsStayAsTheFileHasThem) {
  qb::testing::TempDir dir;
  TrustMap map;
  map["/p"]["a"] = TrustRecord{3, 0, std::string("2026-01-02T03:04:05+00:00"), false};
  map["/p"]["b"] = TrustRecord{1, 0, std::nullopt, true};
  const std::string text = trust_map_text(map);
  write_file(dir / "trust.json", text);
  TrustStore store = TrustStore::load(dir.path());
  // The folder is locked only after the file is written and loaded, so the saves below are what
  // fails.
  qb::testing::ReadOnlyFolder read_only(dir.path());
  // Where the folder can't be made unwritable the saves would succeed and the test would show
  // nothing, so it is skipped.
  if (!read_only.held()) GTEST_SKIP() << read_only.why();
  const std::string path = (dir / "trust.json").string();
  // The whole chain of errors is compared, outermost first: what was being done, the step that
  // failed, then the system's reason.
  const std::string error =
      "can't save " + path + ": writing " + path + ": " + os_error_text(qb::testing::ReadOnlyFolder::write_error());

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  auto answer = [&](const std::string& project, const std::string& signature, PermissionAnswer a) {
    store.put_pending("s", "r", pending_entry_for_store_test(project, signature));
    store.learn_from_answer("s", "r", a);
  };
  // All cases share one store, so each relies on the one before it having put the records back.
  // They cover removing a record, changing one, adding one, and adding a project that wasn't
  // there.
  const std::vector<Case> cases = {
      {"revoke", [&] { store.revoke("/p", "a"); }},
      {"deny a granted signature", [&] { answer("/p", "a", PermissionAnswer::deny); }},
      {"approve a new signature", [&] { answer("/p", "n", PermissionAnswer::allow); }},
      {"approve in a new project", [&] { answer("/q", "n", PermissionAnswer::allow_always); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qb::testing::error_chain_of(c.change), error) << c.name;
    EXPECT_EQ(store.trust(), map) << c.name;
    EXPECT_EQ(read_file(dir / "trust.json"), text) << c.name;
    // The pending entry is used up even though the save failed, so the same answer can't be given
    // a second time without a new put_pending.
    EXPECT_EQ(store.pending_count(), 0u) << c.name;
  }

  // Writable again: the same revoke is saved.
  read_only.release();
  // True shows that a was still in memory after the failed revoke; had it been dropped then, this
  // call would find nothing to remove.
  EXPECT_TRUE(store.revoke("/p", "a"));
  map["/p"].erase("a");
  EXPECT_EQ(TrustStore::load(dir.path()).trust(), map);
}

// A damaged trust.json that cannot be kept aside is not written over, and the answer fails.
TEST(TrustStoreTest, ADamagedFileThatCannotBeKeptAsideFailsTheSave) {
  qb::testing::TempDir dir;
  write_file(dir / "trust.json", "{");
  TrustStore store = TrustStore::load(dir.path());
  qb::testing::ReadOnlyFolder read_only(dir.path());
  if (!read_only.held()) GTEST_SKIP() << read_only.why();
  store.put_pending("s", "r", pending_entry_for_store_test("/p", "x"));
  const std::string path = (dir / "trust.json").string();
  // The error names the keeping aside and not the writing, so the copy comes first and its failure
  // stops the save before trust.json is touched.
  EXPECT_EQ(qb::testing::error_chain_of([&] { store.learn_from_answer("s", "r", PermissionAnswer::allow); }),
            "can't save " + path + ": keeping aside " + path + ": " +
                os_error_text(qb::testing::ReadOnlyFolder::write_error()));
  // The new approval is taken back as well, leaving the store as empty as it was after loading.
  EXPECT_TRUE(store.trust().empty());
  EXPECT_EQ(read_file(dir / "trust.json"), "{");
  EXPECT_TRUE(unreadable_copies_in(dir.path()).empty());
}

TEST(TrustStoreTest, GradeLogSummaryAndRecentEntries) {
  qb::testing::TempDir dir;
  // The text in rest goes in unquoted right after the verdict, so it has to bring its own leading
  // comma.
  auto line = [](const std::string& grade, const std::string& would, const std::string& rest) {
    return R"({"at":"t","session":"s","project":"/p","tool":"Bash","signature":"cmd:ls","grade":")" + grade +
           R"(","reason":"r","would":")" + would + "\"" + rest + "}";
  };
  // Six of these lines are good entries. The blank line, the one without a reason, the text that
  // isn't JSON, the unknown verdict, the repeated key and the bad bytes are skipped without
  // stopping the read.
  const std::string log =
      line("G0", "allow", R"(,"auto":"allow","answer":null)") + "\r\n" +      // auto allowed
      line("G1", "allow", R"(,"auto":null,"answer":"allow")") + "\n" +       // would save
      line("G1", "allow", R"(,"answer":"deny")") + "\n" +                    // false allow
      line("G2", "ask", R"(,"answer":"allow_always")") + "\n" +              // answered only
      line("G3", "ask", "") + "\n" +                                         // no auto, no answer
      "\n" +                                                                 // blank
      R"({"at":"t","session":"s","project":"/p","tool":"x","signature":"y","grade":"G4","would":"ask"})" "\n"
      "not json\n" +
      line("G5", "nope", "") + "\n" +                                        // bad verdict
      line("G4", "ask", R"(,"answer":"deny","answer":"deny")") + "\n" +      // key twice
      "{\"at\":\"\xff\",\"session\":\"s\",\"project\":\"/p\",\"tool\":\"t\",\"signature\":\"g\",\"grade\":\"G4\","
      "\"reason\":\"r\",\"would\":\"ask\"}\n" +                              // not UTF-8
      line("G2", "allow", R"(,"auto":"deny")");                              // last line, no line feed
  write_file(dir / "grades.jsonl", log);
  const TrustStore store = TrustStore::load(dir.path());
  // The four counts are answered, would save, false allow and auto allowed. G1 has two answers,
  // one allow and one deny, hence {2, 1, 1, 0}. G3 appears with zeros because its entry is good
  // though unanswered, while G4 is absent because all its lines are bad. The automatic deny in the
  // last line adds nothing to G2.
  const std::map<Grade, GradeStats> want = {
      {Grade::G0, {0, 0, 0, 1}}, {Grade::G1, {2, 1, 1, 0}}, {Grade::G2, {1, 0, 0, 0}}, {Grade::G3, {0, 0, 0, 0}}};
  EXPECT_EQ(store.grade_stats(), want);
  const std::vector<LogEntry> recent = store.recent_grades(50);
  ASSERT_EQ(recent.size(), 6u);
  // Entries come newest first, so this is the last line of the file, read although no line feed
  // ends it.
  EXPECT_EQ(recent[0].automatic, Verdict::deny);
  EXPECT_EQ(recent[1].grade, Grade::G3);
  EXPECT_FALSE(recent[1].automatic);
  EXPECT_FALSE(recent[1].answer);
  EXPECT_EQ(recent[5].grade, Grade::G0);
  EXPECT_EQ(store.recent_grades(2).size(), 2u);
  EXPECT_EQ(store.recent_grades(2)[0], recent[0]);

  // With neither file in the folder, loading works and both reads come back empty.
  qb::testing::TempDir empty;
  EXPECT_TRUE(TrustStore::load(empty.path()).grade_stats().empty());
  EXPECT_TRUE(TrustStore::load(empty.path()).recent_grades(50).empty());
}

}  // namespace
}  // namespace qb::session::grading

namespace qb::session::grading {
namespace {

// The hand-written layout is the indented JSON layout, for odd keys too.
TEST(TrustStoreTest, TrustFileLayoutMatchesIndentedJson) {
  TrustMap map;
  // The project key holds quotes and a backslash, which must be escaped, and the next signature
  // starts with a letter outside ASCII, which dump leaves as UTF-8.
  map["/p \"q\"\\"]["cmd:ls | wc"] = TrustRecord{1, 2, std::string("2026-01-02T03:04:05+00:00"), true};
  map["/p \"q\"\\"]["édit:*.rs"] = TrustRecord{};
  map["/empty"] = {};
  // An ordered object keeps keys in the order they are added, so the expected text follows the
  // map's own order and the field order of trust_record_json.
  nlohmann::ordered_json want = nlohmann::ordered_json::object();
  for (const auto& [project, records] : map) {
    want[project] = nlohmann::ordered_json::object();
    for (const auto& [signature, record] : records) want[project][signature] = trust_record_json(record);
  }
  EXPECT_EQ(trust_map_text(map), want.dump(2));
  EXPECT_EQ(trust_map_text({}), "{}");
  // Reading the text back must give the same map, including the project without records.
  EXPECT_EQ(read_trust_map(trust_map_text(map)), map);
}

}  // namespace
}  // namespace qb::session::grading

namespace qb::session::grading {
namespace {

// On Linux ru_maxrss is in KiB. It is the highest use so far and never falls, so a difference
// between two calls shows only growth past the earlier peak.
long peak_resident_kib_for_log_test() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 1 GB grades.jsonl (one line far too long to be an entry, then a good one) is read a chunk
// at a time: the summary finds the good line and memory stays small.
TEST(TrustStoreTest, HugeGradeLogIsStreamed) {
  qb::testing::TempDir dir;
  const fs::path log = dir / "grades.jsonl";
  {
    FILE* f = std::fopen(log.c_str(), "wb");
    ASSERT_TRUE(f);
    // Stretches the empty file to 1073741824 zero bytes without writing them, so on file systems
    // with sparse files it takes up little disk space.
    ASSERT_EQ(::ftruncate(fileno(f), 1LL << 30), 0);
    // Changing the length doesn't move the write position. Without this seek the good line would
    // land at the start of the file.
    std::fseek(f, 0, SEEK_END);
    // The leading line feed ends the long run of zeros, so that the entry stands on a line of its
    // own.
    const std::string good = "\n" R"({"at":"t","session":"s","project":"/p","tool":"t","signature":"g",)"
                             R"("grade":"G3","reason":"r","would":"ask","auto":null,"answer":"deny"})" "\n";
    std::fwrite(good.data(), 1, good.size(), f);
    // Closing flushes the buffered entry to disk, which must happen before the store reads the
    // file.
    std::fclose(f);
  }
  const long before = peak_resident_kib_for_log_test();
  const TrustStore store = TrustStore::load(dir.path());
  EXPECT_EQ(store.grade_stats(), (std::map<Grade, GradeStats>{{Grade::G3, {1, 0, 0, 0}}}));
  // The limit is 64 MiB, a sixteenth of the file, so reading the log or its long line into memory
  // whole would fail here.
  EXPECT_LT(peak_resident_kib_for_log_test() - before, 64 * 1024);
}

}  // namespace
}  // namespace qb::session::grading
