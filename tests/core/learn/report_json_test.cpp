// The forms of a learning step's report: the coding agents' learning object with every change,
// the core API's list of new patterns, and the rating's episode alone.
#include <gtest/gtest.h>

#include "core/learn/report_json.hpp"
#include "core/store/record_json.hpp"

namespace qb::core::learn {
namespace {

using nlohmann::json;
using Patterns = LearnReportForm::Patterns;

// Renders two learning reports, one with three outcomes and one that holds just an error, in each
// form of a table and compares whole JSON values, so a surplus or missing key fails like a wrong
// value. The expected patterns come from store::to_json, which keeps the layout of a pattern
// itself out of this test.
store::Pattern named_pattern(const std::string& id) {
  store::Pattern p;
  p.id = id;
  p.trigger = "when " + id;
  p.guidance = "do " + id;
  p.confidence = 0.5;
  return p;
}

TEST(LearnReportJson, EachInterfaceGetsItsForm) {
  LearnReport report;
  report.episode_id = 7;
  report.learned = {{MergeOutcome::Kind::added, named_pattern("new")},
                    {MergeOutcome::Kind::reinforced, named_pattern("old")},
                    {MergeOutcome::Kind::matches_rejected, named_pattern("refused")}};
  const json added = store::to_json(named_pattern("new")), old = store::to_json(named_pattern("old")),
             refused = store::to_json(named_pattern("refused"));
  struct Case {
    LearnReportForm form;
    json clean, failed;  // without and with a failed review
  };
  // The default form writes a reinforced pattern as "merged" and a null error on success. The
  // second form keeps just the added pattern, without its change wrapper, so reinforced and
  // refused ones must vanish.
  const Case cases[] = {
      {{},
       {{"episode_id", 7},
        {"patterns",
         {{{"change", "added"}, {"pattern", added}},
          {{"change", "merged"}, {"pattern", old}},
          {{"change", "matches_rejected"}, {"pattern", refused}}}},
        {"reflect_error", nullptr}},
       {{"episode_id", 7}, {"patterns", json::array()}, {"reflect_error", "the reviewer is down"}}},
      {{.patterns = Patterns::learned, .episode_id = false, .error_as_null = false},
       {{"learned", {added}}},
       {{"learned", json::array()}, {"reflect_error", "the reviewer is down"}}},
      {{.patterns = Patterns::none, .error_as_null = false},
       {{"episode_id", 7}},
       {{"episode_id", 7}, {"reflect_error", "the reviewer is down"}}},
  };
  // No outcomes are set, so forms that list patterns must still write an empty array beside the
  // error.
  LearnReport failed;
  failed.episode_id = 7;
  failed.reflect_error = "the reviewer is down";
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(report, c.form), c.clean);
    EXPECT_EQ(to_json(failed, c.form), c.failed);
  }
}

}  // namespace
}  // namespace qb::core::learn
