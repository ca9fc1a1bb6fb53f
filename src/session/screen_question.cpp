/*
 * Builds a question's JSON in two independent ways: as an in-memory value, which to_json passes on
 * for implicit conversions, and as text assembled piece by piece. Both write the same four keys,
 * so a field added to one has to be added to the other.
 */
#include "session/screen_question.hpp"

#include "session/json_text.hpp"

namespace qb::session {

Json serialize_screen_question(const ScreenQuestion& prompt) {
  Json out = Json::object();
  out["question"] = prompt.question;
  out["detail"] = prompt.detail;
  out["options"] = Json::array();
  for (const QuestionOption& option : prompt.options) {
    out["options"].push_back(Json{{"key", option.key}, {"label", option.label}});
  }
  out["selected"] = prompt.selected;
  return out;
}

void to_json(Json& out, const ScreenQuestion& prompt) { out = serialize_screen_question(prompt); }

std::string write_screen_question(const ScreenQuestion& prompt) {
  std::string options = "[";
  // Each option is a complete JSON object already, so only commas between them are needed; no
  // options gives "[]".
  for (size_t i = 0; i < prompt.options.size(); ++i) {
    if (i > 0) options += ',';
    options += JsonText().string("key", prompt.options[i].key).string("label", prompt.options[i].label).done();
  }
  options += ']';
  return JsonText()
      .string("question", prompt.question)
      .value("detail", prompt.detail)
      .raw("options", options)
      .value("selected", prompt.selected)
      .done();
}

}  // namespace qb::session
