// Patterns in the store: review edits, status changes, listing and row reading.
#include "core/embed/embedder.hpp"
#include "core/store/store_fixture.hpp"

namespace qb::core::store {
namespace {

// Seeds rows through raw SQL on file_, then drives the store through store_ and checks both the
// records it returns and the pattern_vec table. The put helper writes no vector row, so a vector
// found later was made by a store call under test. The ids helper keeps the order of the listing,
// which lets the tests compare order as well as membership. The trigger cases need no database and
// run without the fixture.
class PatternTest : public StoreTest {
 protected:
  // Writing past the store keeps values exactly as given, such as "Keep-Case" or text that isn't
  // JSON. The fixed updated_at gives later comparisons a known starting point. The bound values
  // follow the SQL, so confidence is ?4 and status ?5, the reverse of the parameter order here.
  void put(const std::string& id, const std::string& status = "pending", double confidence = 0.5,
           const std::string& scope = "global", const std::string& value = "",
           const std::string& episodes = "[]") {
    file_.execute("INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin, "
                   "source_episode_ids, last_decay_at, created_at, updated_at) VALUES (?1, 'tests fail', "
                   "'read the log', ?2, ?3, ?4, ?5, 'learned', ?6, 'x', '2026-01-01 00:00:00+00:00', "
                   "'2026-01-01 00:00:00+00:00')",
                   {id, scope, value, confidence, status, episodes});
  }
  std::vector<std::string> ids(const std::vector<PatternStatus>& statuses) {
    std::vector<std::string> out;
    for (const Pattern& p : store_.list_patterns(statuses)) out.push_back(p.id);
    return out;
  }
};

TEST(NormalizeTrigger, Cases) {
  // The leading word goes in either letter case, but just when whitespace follows it, so "whenever
  // it rains" stays whole. Outer whitespace is trimmed first: "when   " becomes "when" and has
  // nothing left to strip, while "when :" loses both the word and the colon and ends empty. A run
  // of closing punctuation goes as a whole, and a no-break space counts as whitespace.
  const std::pair<const char*, const char*> cases[] = {
      {"  When the build fails:  ", "the build fails"},
      {"If a test is flaky.", "a test is flaky"},
      {"WHEN x,.:", "x"},
      {"when :", ""},
      {"when   ", "when"},
      {"whenever it rains", "whenever it rains"},
      {"if", "if"},
      {"\u00a0if deploys fail , ", "deploys fail"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_trigger(in), out) << in;
}

TEST_F(PatternTest, EditApprovesNormalisesAndReembeds) {
  put("p1", "rejected", 0.5, "repo", "Keep-Case");
  Pattern before = store_.get_pattern("p1");
  EXPECT_EQ(before.scope_value, "Keep-Case");

  // Three nullopt arguments keep the stored texts, yet the call still moves the rejected pattern
  // to approved, advances updated_at and writes the embedding.
  Pattern same = store_.edit_pattern("p1", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(same.status, PatternStatus::approved);
  EXPECT_GT(same.updated_at, before.updated_at);
  EXPECT_EQ(same.trigger, "tests fail");
  EXPECT_EQ(same.scope, Scope::repo);
  EXPECT_EQ(same.scope_value, "Keep-Case") << "a stored value is not re-cased";
  // The vector row is numbered by the pattern's seq and holds the trigger's embedding.
  sqlite::Stmt vec(file_, "SELECT v.embedding FROM pattern_vec v JOIN patterns p ON p.seq = v.rowid WHERE p.id = 'p1'");
  // The join finds a row here because of the edit above, as put left the vector table empty.
  ASSERT_TRUE(vec.step());
  auto expected = embed::vec_to_blob(embed::embed("tests fail"));
  EXPECT_EQ(vec.blob(0), sqlite::Blob(expected.begin(), expected.end()));
  // Ends the finished read so that the same prepared statement can run again after the next edit.
  vec.reset();

  // Values passed in are cleaned before storage: the trigger is normalised, the guidance trimmed,
  // and the scope value trimmed and lowercased, so " My-Repo " is stored as "my-repo".
  Pattern edited = store_.edit_pattern("p1", "  When the build fails:  ", " rerun it ",
                                       std::make_pair(Scope::repo, std::string(" My-Repo ")));
  EXPECT_EQ(edited.trigger, "the build fails");
  EXPECT_EQ(edited.guidance, "rerun it");
  EXPECT_EQ(edited.scope_value, "my-repo");
  // A second edit replaces the vector under the same seq instead of adding another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_vec"), 1);
  ASSERT_TRUE(vec.step());
  expected = embed::vec_to_blob(embed::embed("the build fails"));
  EXPECT_EQ(vec.blob(0), sqlite::Blob(expected.begin(), expected.end()));
}

TEST_F(PatternTest, EditRefusalsChangeNothing) {
  put("p1");
  Pattern before = store_.get_pattern("p1");
  // A nullopt field means keep the stored value, so each case breaks one rule alone. The trigger
  // "when :" isn't empty as typed but is after normalisation, and blank guidance or scope values
  // count as empty once trimmed.
  struct Case {
    std::optional<std::string> trigger, guidance;
    std::optional<std::pair<Scope, std::string>> scope;
    const char* error;
  } cases[] = {
      {"when :", std::nullopt, std::nullopt, "pattern trigger and guidance must not be empty"},
      {std::nullopt, "  ", std::nullopt, "pattern trigger and guidance must not be empty"},
      {std::nullopt, std::nullopt, std::make_pair(Scope::site, std::string(" ")), "a site pattern needs a scope value"},
      {std::nullopt, std::nullopt, std::make_pair(Scope::language, std::string()), "a language pattern needs a scope value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { store_.edit_pattern("p1", c.trigger, c.guidance, c.scope); }), c.error);
    // Reading the row again shows that the refusal neither approved the pattern nor touched its
    // time, as a successful edit would.
    Pattern after = store_.get_pattern("p1");
    EXPECT_EQ(after.status, PatternStatus::pending);
    EXPECT_EQ(after.updated_at, before.updated_at);
  }
  // Both the id and the empty trigger are bad here, and the missing id is what gets reported.
  EXPECT_EQ(error_of([&] { store_.edit_pattern("abc", "", std::nullopt, std::nullopt); }),
            "no pattern with id \"abc\"");
  EXPECT_EQ(error_of([&] { store_.set_pattern_status("a\"b\\", PatternStatus::approved); }),
            "no pattern with id \"a\\\"b\\\\\"");
}

TEST_F(PatternTest, StatusAndListing) {
  put("low", "pending", 0.2);
  put("rej", "rejected", 0.9);
  put("hi", "approved", 0.9);
  put("mid1", "pending", 0.6);
  put("mid2", "pending", 0.6);
  using V = std::vector<std::string>;
  // Status groups come first, pending before approved before rejected, so "low" at 0.2 precedes
  // "hi" at 0.9. Inside a group confidence falls, and the tie at 0.6 comes out as mid1, mid2.
  EXPECT_EQ(ids({PatternStatus::pending, PatternStatus::approved}), (V{"mid1", "mid2", "low", "hi"}));
  // The order of the requested statuses has no effect on the order of the result.
  EXPECT_EQ(ids({PatternStatus::rejected, PatternStatus::pending, PatternStatus::approved}),
            (V{"mid1", "mid2", "low", "hi", "rej"}));
  // An empty filter selects nothing, not everything.
  EXPECT_EQ(ids({}), V{});

  Pattern approved = store_.set_pattern_status("low", PatternStatus::approved);
  EXPECT_EQ(approved.status, PatternStatus::approved);
  // The newly approved "low" keeps its confidence of 0.2 and so sorts behind "hi".
  EXPECT_EQ(ids({PatternStatus::approved}), (V{"hi", "low"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_vec"), 0) << "a status change leaves the vector alone";
}

TEST_F(PatternTest, RowReading) {
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so the ids must be read as integers
  // to survive. Spaces around the array are accepted.
  put("good", "pending", 0.5, "language", "rust", " [1, 2, 9007199254740993] ");
  put("junk", "pending", 0.5, "global", "", "not json");
  EXPECT_EQ(store_.get_pattern("good").source_episode_ids, (std::vector<int64_t>{1, 2, 9007199254740993}));
  EXPECT_EQ(store_.get_pattern("good").scope, Scope::language);
  // Unreadable episode text yields an empty list, and the rest of the pattern can still be read.
  EXPECT_TRUE(store_.get_pattern("junk").source_episode_ids.empty());

  // With the checks off, SQLite accepts a status word that the table's constraint would refuse.
  file_.pragma_bool("ignore_check_constraints", true);
  file_.execute("UPDATE patterns SET status = 'Approved' WHERE id = 'junk'");
  try {
    // One unreadable row fails the whole listing, even though its status isn't the one asked for.
    store_.list_patterns({PatternStatus::pending});
    FAIL();
  } catch (const Error& e) {
    // Counted from zero in the order of put's INSERT, status is column 6. The outer message names
    // the column, and the cause carries the rejected word.
    EXPECT_NE(e.message().find("column 6"), std::string::npos);
    EXPECT_EQ(e.causes().at(0), "invalid PatternStatus: Approved");
  }
  // Words must match exactly, including letter case and the underscore in "web_test".
  EXPECT_EQ(error_of([] { parse_word<Scope>("Global"); }), "invalid Scope: Global");
  EXPECT_EQ(error_of([] { parse_word<Origin>("system"); }), "invalid Origin: system");
  EXPECT_EQ(error_of([] { parse_word<EpisodeKind>("web-test"); }), "invalid EpisodeKind: web-test");
  EXPECT_EQ(error_of([] { parse_word<EpisodeOutcome>("PASS"); }), "invalid EpisodeOutcome: PASS");
  EXPECT_EQ(parse_word<EpisodeKind>("web_test"), EpisodeKind::web_test);
}

}  // namespace
}  // namespace qb::core::store
