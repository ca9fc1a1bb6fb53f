// complete_task and feedback: record the attempt or rating, then hand it to the learning loop.
// The work is committed before the reflector runs: when the review fails, the call fails with
// the reflector's error and what was stored before it stays (`qb reflect` reviews it later).
#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "core/learn/learning.hpp"
#include "core/learn/report_json.hpp"
#include "core/store/record_json.hpp"
#include "platform/error.hpp"

namespace qb::core::api {

namespace {

void fail_on_review_error(const learn::LearnReport& report) {
  if (report.reflect_error) throw Error(*report.reflect_error);
}

}  // namespace

json complete_task(store::Store& store, const llm::Llm& llm, const json& args) {
  const store::Outcome outcome = parse_word<store::Outcome>(required_text_arg(args, "result"));
  const std::string notes = text_arg(args, "notes").value_or("");
  const std::string task_id = required_text_arg(args, "task_id");
  const auto [recorded, report] = learn::complete_attempt(store, llm, task_id, outcome, notes, true);
  fail_on_review_error(report);
  json answer = learn::to_json(report, {.patterns = learn::LearnReportForm::Patterns::learned,
                                        .episode_id = false,
                                        .error_as_null = false});
  answer["task"] = store::to_json(recorded.task);
  answer["goal_closed"] = recorded.goal_done;
  return answer;
}

json feedback(store::Store& store, const llm::Llm& llm, const json& args) {
  const bool up = required_up(args);
  const std::string notes = text_arg(args, "notes").value_or("");
  const std::string id = required_text_arg(args, "id");
  const learn::LearnReport report = learn::record_feedback(store, llm, id, up, notes, true);
  fail_on_review_error(report);
  return learn::to_json(report, {.patterns = learn::LearnReportForm::Patterns::none, .error_as_null = false});
}

}  // namespace qb::core::api
