// The pattern operations: listing by status, editing (which approves), the three actions and
// their messages, and the Pattern JSON form.
#include "core/api/api_fixture.hpp"

namespace qb::core::api {
namespace {

class PatternOps : public ApiTest {
 protected:
  void add(const std::string& id, const std::string& status, double confidence, const std::string& created) {
    sql("INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin, "
        "source_episode_ids, uses, last_used_at, last_decay_at, created_at, updated_at) VALUES ('" +
        id + "', 'trigger " + id + "', 'guide', 'language', 'rust', " + std::to_string(confidence) + ", '" + status +
        "', 'learned', '[3,9]', 2, NULL, '" + created + "', '" + created + "', '" + created + "')");
  }
  std::vector<std::string> ids(const json& args) {
    std::vector<std::string> out;
    const json answer = call("patterns", args);
    for (const json& p : answer["patterns"]) out.push_back(p["id"]);
    return out;
  }
};

TEST_F(PatternOps, ListsByStatusThenConfidenceThenAge) {
  add("r", "rejected", 0.9, "2026-01-01 00:00:00+00:00");
  add("a", "approved", 0.9, "2026-01-01 00:00:00+00:00");
  add("p_low", "pending", 0.35, "2026-01-01 00:00:00+00:00");
  add("p_old", "pending", 1.0, "2026-01-01 00:00:00+00:00");
  add("p_new", "pending", 1.0, "2026-01-02 00:00:00+00:00");
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {json::object(), {"p_old", "p_new", "p_low", "a"}},
      {{{"statuses", json::array()}}, {}},
      {{{"statuses", {1, "approved"}}}, {"a"}},
      {{{"statuses", "approved"}}, {"p_old", "p_new", "p_low", "a"}},
      {{{"statuses", {"rejected", "approved"}}}, {"a", "r"}},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(ids(args), want) << args.dump();
  EXPECT_EQ(error("patterns", {{"statuses", {"Approved"}}}), "invalid PatternStatus: Approved");

  const json one = call("patterns", {{"statuses", {"approved"}}})["patterns"][0];
  EXPECT_EQ(one.dump(),
            R"({"confidence":0.9,"created_at":"2026-01-01T00:00:00Z","guidance":"guide","id":"a","last_used_at":null,)"
            R"("origin":"learned","scope":"language","scope_value":"rust","source_episode_ids":[3,9],)"
            R"("status":"approved","trigger":"trigger a","updated_at":"2026-01-01T00:00:00Z","uses":2})");
  const json low = call("patterns")["patterns"][2];
  EXPECT_EQ(low["confidence"].dump(), "0.35");
  EXPECT_EQ(call("patterns")["patterns"][0]["confidence"].dump(), "1.0");
}

TEST_F(PatternOps, EditApprovesAndChecks) {
  add("r", "rejected", 0.5, "2026-01-01 00:00:00+00:00");
  json same = call("edit_pattern", {{"id", "r"}})["pattern"];
  EXPECT_EQ(same["status"], "approved");
  EXPECT_EQ(same["trigger"], "trigger r");

  json edited = call("edit_pattern", {{"id", "r"}, {"trigger", "When Deploying Friday:"}, {"scope", "repo"},
                                      {"scope_value", "  MyRepo "}})["pattern"];
  EXPECT_EQ(edited["trigger"], "Deploying Friday");
  EXPECT_EQ(edited["scope"], "repo");
  EXPECT_EQ(edited["scope_value"], "myrepo");
  json kept = call("edit_pattern", {{"id", "r"}, {"scope_value", "other"}})["pattern"];
  EXPECT_EQ(kept["scope_value"], "myrepo");

  const std::vector<std::pair<json, std::string>> cases = {
      {{{"scope", "repo"}}, "missing argument \"id\""},
      {{{"id", "r"}, {"scope", "Repo"}}, "invalid Scope: Repo"},
      {{{"id", "r"}, {"scope", "site"}}, "a site pattern needs a scope value"},
      {{{"id", "r"}, {"guidance", "   "}}, "pattern trigger and guidance must not be empty"},
      {{{"id", "nope"}}, "no pattern with id \"nope\""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(error("edit_pattern", args), want) << args.dump();
  EXPECT_EQ(store_.get_pattern("r").guidance, "guide");
}

TEST_F(PatternOps, Actions) {
  add("p", "pending", 0.5, "2026-01-01 00:00:00+00:00");
  EXPECT_EQ(call("pattern_action", {{"id", "p"}, {"action", "reject"}})["pattern"]["status"], "rejected");
  EXPECT_EQ(call("pattern_action", {{"id", "p"}, {"action", "approve"}})["pattern"]["status"], "approved");
  EXPECT_EQ(call("pattern_action", {{"id", "p"}, {"action", "approve"}})["pattern"]["status"], "approved");
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing argument \"id\""},
      {{{"id", "p"}}, "missing argument \"action\""},
      {{{"id", "p"}, {"action", "Approve"}}, "unknown pattern action \"Approve\""},
      {{{"id", "p"}, {"action", " approve"}}, "unknown pattern action \" approve\""},
      {{{"id", "nope"}, {"action", "reject"}}, "no pattern with id \"nope\""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(error("pattern_action", args), want) << args.dump();
  EXPECT_EQ(call("pattern_action", {{"id", "p"}, {"action", "delete"}}), json({{"deleted", "p"}}));
  EXPECT_EQ(error("pattern_action", {{"id", "p"}, {"action", "delete"}}), "no pattern with id \"p\"");
}

}  // namespace
}  // namespace qb::core::api
