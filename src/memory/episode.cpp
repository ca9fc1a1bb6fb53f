#include "memory/episode.hpp"

#include "memory/letters.hpp"
#include "memory/time_text.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::memory {

Episode new_episode(std::string author, Space space, Kind kind, std::optional<std::string> project,
                    std::string_view text) {
  Episode e;
  e.uuid = uuid_v4();
  e.author = std::move(author);
  e.created_at = format_rfc3339(now(), SecondsForm::whole);
  e.space = space;
  e.kind = kind;
  e.project = std::move(project);
  e.text = std::string(trim_white_space(text));
  return e;
}

OrderedJson episode_to_ordered(const Episode& e) {
  OrderedJson out = OrderedJson::object();
  out["uuid"] = e.uuid;
  out["author"] = e.author;
  out["created_at"] = e.created_at;
  out["space"] = word(e.space);
  out["text"] = e.text;
  out["kind"] = word(e.kind);
  auto opt = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out[name] = *v;
  };
  opt("project", e.project);
  opt("why", e.why);
  opt("instead", e.instead);
  opt("team", e.team);
  opt("by", e.by);
  opt("sig", e.sig);
  opt("agent", e.agent);
  if (e.procedure) out["procedure"] = procedure_to_json(*e.procedure);
  return out;
}

std::string episode_json(const Episode& e) {
  // Invalid UTF-8 in a text built in this process is written as U+FFFD rather than failing.
  return dump_json(episode_to_ordered(e));
}

// Read back from its text so that a stray byte is the same U+FFFD as in the text.
Json episode_to_value(const Episode& e) { return parse_json_strict(episode_json(e)); }

Episode episode_from_value(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct Episode",
                 {"uuid", "author", "created_at", "space", "text", "kind", "project", "why", "instead", "team", "by",
                  "sig", "agent", "procedure"});
  Episode e;
  e.uuid = r.string("uuid");
  e.author = r.string("author");
  e.created_at = r.string("created_at");
  e.space = json_enum<Space>(doc, r.require("space"));
  e.text = r.string("text");
  if (const Json* k = r.find("kind")) e.kind = json_enum<Kind>(doc, *k);
  e.project = r.opt_string("project");
  e.why = r.opt_string("why");
  e.instead = r.opt_string("instead");
  e.team = r.opt_string("team");
  e.by = r.opt_string("by");
  e.sig = r.opt_string("sig");
  e.agent = r.opt_string("agent");
  if (const Json* p = r.find("procedure"); p && !p->is_null()) e.procedure = procedure_from_value(doc, *p);
  return e;
}

Episode episode_from_json(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return episode_from_value(doc, doc.root());
}

Kind parse_kind(std::string_view text) {
  std::string w = lower_ascii(trim_white_space(text));
  if (w == "worked" || w == "success") return Kind::worked;
  if (w == "failed" || w == "failure") return Kind::failed;
  if (w == "decision") return Kind::decision;
  if (w == "env" || w == "environment") return Kind::environment;
  if (w == "procedure") return Kind::procedure;
  return Kind::note;
}

Space parse_space(std::string_view text) {
  std::string_view w = trim_white_space(text);
  if (w == "private") return Space::private_;
  if (w == "team") return Space::team;
  fail("unknown memory space `{}` (use private or team)", w);
}

}  // namespace qb::memory
