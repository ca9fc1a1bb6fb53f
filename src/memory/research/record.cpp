/*
 * Turns a research record into JSON and back, builds records from ledger rows, and works out when
 * the research was done. Reading from text parses a document and hands its root to
 * research_from_value, which also serves a value inside a larger document. The dating functions
 * form a chain: parse_rfc3339 feeds research_fetch_time, and the day text and the age both start
 * from that time, so a change to what counts as usable reaches both.
 */
#include "memory/research/record.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::research {

OrderedJson research_to_json(const Research& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["session"] = r.session;
  out["project"] = r.project ? OrderedJson(*r.project) : OrderedJson(nullptr);
  out["question"] = r.question;
  out["queries"] = r.queries;
  out["sources"] = r.sources;
  out["conclusion"] = r.conclusion;
  out["created_at"] = r.created_at;
  if (r.fetched_at) out["fetched_at"] = *r.fetched_at;
  return out;
}

std::string research_json(const Research& r) {
  return dump_json(research_to_json(r));
}

Research research_from_value(const JsonDocument& doc, const Json& value) {
  JsonRecord f(doc, value, "struct Research",
                 {"id", "session", "project", "question", "queries", "sources", "conclusion", "created_at",
                  "fetched_at"});
  // `learning` is not among the accepted names and stays empty here, so a record read back differs
  // under == from one that had it set.
  Research r;
  r.id = f.string("id");
  r.session = f.string("session");
  r.project = f.opt_string("project");
  r.question = f.string("question");
  r.queries = f.string_list("queries");
  r.sources = f.string_list("sources");
  r.conclusion = f.string("conclusion");
  r.created_at = f.string("created_at");
  r.fetched_at = f.opt_string("fetched_at");
  return r;
}

Research research_from_json(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return research_from_value(doc, doc.root());
}

std::vector<std::string> parse_text_list(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  const Json& root = doc.root();
  if (!root.is_array()) json_invalid_type(doc, root, "a sequence");
  std::vector<std::string> out;
  for (const Json& item : root) out.push_back(json_string(doc, item));
  return out;
}

std::vector<Research> read_research_table(ledger::Ledger& ledger) {
  auto list = [](const std::string& text) {
    try {
      return parse_text_list(text);
    } catch (const std::exception&) {
      // One malformed list column costs only that list; the row still comes back with its other
      // fields.
      return std::vector<std::string>{};
    }
  };
  std::vector<Research> out;
  for (ledger::ResearchRow& row : ledger::research_rows(ledger)) {
    // The rows fill neither fetched_at nor learning, so these records are dated by created_at.
    Research r;
    r.id = std::move(row.id);
    r.session = std::move(row.session);
    r.project = std::move(row.project);
    r.question = std::move(row.question);
    r.queries = list(row.queries);
    r.sources = list(row.sources);
    r.conclusion = std::move(row.conclusion);
    r.created_at = std::move(row.created_at);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<Time> parse_rfc3339(std::string_view text) {
  // date "T" time [fraction] offset: at least "YYYY-MM-DDTHH:MM:SSZ".
  if (text.size() < 20) return std::nullopt;
  std::string t(text);
  if (t[10] == 't') t[10] = 'T';
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
  if (t.back() == 'z') t.back() = 'Z';
  // A numeric offset takes six characters, so "2025-03-07T10:00:00+02:00" has 25, with the sign at
  // size - 6 = 19 and the colon at size - 3 = 22.
  bool has_offset = t.back() == 'Z' ||
                    (t.size() >= 25 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':');
  if (!has_offset) return std::nullopt;
  return parse_time(t);
}

std::optional<Time> research_fetch_time(const Research& r) {
  Time limit = now() + std::chrono::seconds(600);
  // A fetched_at that does not parse or lies too far ahead is passed over, and created_at gets the
  // same test.
  auto usable = [&](std::string_view text) -> std::optional<Time> {
    auto t = parse_rfc3339(text);
    if (t && *t <= limit) return t;
    return std::nullopt;
  };
  if (r.fetched_at)
    if (auto t = usable(*r.fetched_at)) return t;
  return usable(r.created_at);
}

std::string research_fetch_day(const Research& r) {
  auto t = research_fetch_time(r);
  if (!t) return "unknown date";
  return date_text(*t);
}

int64_t research_age_days(const Research& r) {
  auto t = research_fetch_time(r);
  if (!t) return std::numeric_limits<int64_t>::max();
  // A time up to ten minutes ahead gives at worst -600 seconds, and the division truncates that to
  // 0 days.
  return std::chrono::duration_cast<std::chrono::seconds>(now() - *t).count() / 86400;
}

}  // namespace qb::memory::research
