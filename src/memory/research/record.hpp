// Kept web research: the question, the lookups made, the sources read and the answer, with its
// JSON form, the reading of the older research table and the dating of a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace qb::memory::research {

struct Research {
  std::string id;
  std::string session;
  std::optional<std::string> project;
  std::string question;
  std::vector<std::string> queries;
  std::vector<std::string> sources;
  std::string conclusion;
  std::string created_at;
  std::optional<std::string> fetched_at;
  // The learning that carries this record; held in memory only, never written.
  std::string learning;
  bool operator==(const Research&) const = default;
};

// Members in field order; `project` always (null when absent), `fetched_at` only when present.
OrderedJson research_to_json(const Research& r);
std::string research_json(const Research& r);
Research research_from_value(const JsonDocument& doc, const Json& value);
Research research_from_json(std::string_view text);

// Every row of the research table, by created_at then id.
std::vector<Research> read_research_table(ledger::Ledger& ledger);
// A JSON array of strings (only white space may follow it).
std::vector<std::string> parse_text_list(std::string_view text);

// An RFC 3339 time with an offset ("T", "t" or a blank between date and time); nothing otherwise.
std::optional<Time> parse_rfc3339(std::string_view text);
// When the research was done: fetched_at, else created_at, each only when it parses and lies no
// more than ten minutes ahead of the clock.
std::optional<Time> research_fetch_time(const Research& r);
// That time's UTC date ("2025-03-07"), or "unknown date".
std::string research_fetch_day(const Research& r);
// Whole days since that time; the largest value when that time is unknown.
int64_t research_age_days(const Research& r);

}  // namespace qb::memory::research
