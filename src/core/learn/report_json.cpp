/*
 * Builds the JSON answers for a learning step, one function for a single change and one for the
 * whole report, where the form selects the members.
 */
#include "core/learn/report_json.hpp"

#include "core/store/record_json.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::core::learn {

using nlohmann::json;

json to_json(const MergeOutcome& change) {
  // The store calls a rule folded into a similar one "reinforced"; callers are told "merged".
  const std::string_view kind = change.kind == MergeOutcome::Kind::reinforced ? "merged" : word(change.kind);
  return {{"change", kind}, {"pattern", store::to_json(change.pattern)}};
}

json to_json(const LearnReport& report, const LearnReportForm& form) {
  json out = json::object();
  if (form.episode_id) out["episode_id"] = report.episode_id;
  // With Patterns::none neither branch runs and the member is absent, whereas an empty array says
  // that there was nothing to list.
  if (form.patterns == LearnReportForm::Patterns::changes) {
    json changes = json::array();
    for (const MergeOutcome& m : report.learned) changes.push_back(to_json(m));
    out["patterns"] = std::move(changes);
  } else if (form.patterns == LearnReportForm::Patterns::learned) {
    json added = json::array();
    for (const MergeOutcome& m : report.learned)
      if (m.kind == MergeOutcome::Kind::added) added.push_back(store::to_json(m.pattern));
    out["learned"] = std::move(added);
  }
  // An error message is given in every form; error_as_null only decides between null and no member
  // when there is none.
  if (report.reflect_error) out["reflect_error"] = *report.reflect_error;
  else if (form.error_as_null) out["reflect_error"] = nullptr;
  return out;
}

}  // namespace qb::core::learn
