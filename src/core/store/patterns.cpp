// Patterns in the store: reading rows, review (edit, approve, reject) and listing.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/embed/embedder.hpp"
#include "core/store/store.hpp"

namespace qb::core::store {

namespace {

// The id between double quotes with backslash escapes, as messages show user-given ids.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<int64_t> episode_ids(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  std::vector<int64_t> out;
  if (!doc.is_array()) return out;
  for (const auto& v : doc) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out.push_back(v.get<int64_t>());
    } else {
      return {};
    }
  }
  return out;
}

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

std::string normalize_trigger(std::string_view text) {
  std::string t = trim_white(text);
  auto starts_with_ci = [&](std::string_view prefix) {
    if (t.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != prefix[i]) return false;
    return true;
  };
  if (starts_with_ci("when ")) t.erase(0, 5);
  else if (starts_with_ci("if ")) t.erase(0, 3);
  t = trim_white(t);
  while (!t.empty() && (t.back() == ',' || t.back() == '.' || t.back() == ':')) t.pop_back();
  return trim_white(t);
}

Pattern pattern_from_row(const sqlite::Stmt& row) {
  Pattern p;
  p.id = row.text(0);
  p.trigger = row.text(1);
  p.guidance = row.text(2);
  p.scope = sqlite::enum_column<Scope>(row, 3);
  p.scope_value = row.text(4);
  p.confidence = row.real(5);
  p.status = sqlite::enum_column<PatternStatus>(row, 6);
  p.origin = sqlite::enum_column<Origin>(row, 7);
  p.source_episode_ids = episode_ids(row.text(8));
  p.uses = row.int64(9);
  p.last_used_at = row.opt_time(10);
  p.created_at = row.time(11);
  p.updated_at = row.time(12);
  return p;
}

Pattern Store::get_pattern(std::string_view id) {
  sqlite::Stmt q(db_, fmt::format("SELECT {} FROM patterns p WHERE p.id = ?1", kPatternColumns));
  q.bind(1, id);
  if (!q.step()) fail("no pattern with id {}", quoted(id));
  return pattern_from_row(q);
}

void Store::store_pattern_vec(std::string_view id, std::span<const float> vector) {
  int64_t seq;
  {
    sqlite::Stmt q(db_, "SELECT seq FROM patterns WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) fail("no pattern with id {}", quoted(id));
    seq = q.int64(0);
  }
  execute("DELETE FROM pattern_vec WHERE rowid = ?1", {seq});
  std::vector<std::uint8_t> blob = embed::vec_to_blob(vector);
  execute("INSERT INTO pattern_vec (rowid, embedding) VALUES (?1, ?2)", {seq, sqlite::Blob(blob.begin(), blob.end())});
}

Pattern Store::edit_pattern(std::string_view id, const std::optional<std::string>& trigger,
                            const std::optional<std::string>& guidance,
                            const std::optional<std::pair<Scope, std::string>>& scope) {
  Pattern stored = get_pattern(id);
  std::string new_trigger = trigger ? normalize_trigger(*trigger) : stored.trigger;
  std::string new_guidance = guidance ? trim_white(*guidance) : stored.guidance;
  Scope kind = scope ? scope->first : stored.scope;
  std::string value = scope ? lower(trim_white(scope->second)) : stored.scope_value;
  if (new_trigger.empty() || new_guidance.empty()) fail("pattern trigger and guidance must not be empty");
  if (kind != Scope::global && value.empty()) fail("a {} pattern needs a scope value", word(kind));
  execute(
      "UPDATE patterns SET trigger = ?2, guidance = ?3, scope = ?4, scope_value = ?5, status = 'approved',\n"
      "                    updated_at = ?6 WHERE id = ?1",
      {id, new_trigger, new_guidance, kind, value, now()});
  store_pattern_vec(id, embed::embed(new_trigger));
  return get_pattern(id);
}

Pattern Store::set_pattern_status(std::string_view id, PatternStatus status) {
  if (execute("UPDATE patterns SET status = ?2, updated_at = ?3 WHERE id = ?1", {id, status, now()}) == 0)
    fail("no pattern with id {}", quoted(id));
  return get_pattern(id);
}

std::vector<Pattern> Store::list_patterns(const std::vector<PatternStatus>& statuses) {
  sqlite::Stmt q(db_, fmt::format("SELECT {} FROM patterns p\n"
                                  "             ORDER BY CASE p.status WHEN 'pending' THEN 0 WHEN 'approved' THEN 1 "
                                  "ELSE 2 END, p.confidence DESC, p.seq",
                                  kPatternColumns));
  std::vector<Pattern> out;
  while (q.step()) {
    Pattern p = pattern_from_row(q);
    for (PatternStatus s : statuses) {
      if (p.status == s) {
        out.push_back(std::move(p));
        break;
      }
    }
  }
  return out;
}

}  // namespace qb::core::store
