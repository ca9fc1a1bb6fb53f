// Patterns in the store: reading rows, review (edit, approve, reject), listing, adding and
// reinforcing, the nearest-trigger search, confidence changes, the decay's reads and deletion.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/embed/embedder.hpp"
#include "core/store/store.hpp"
#include "core/text_limits.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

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
  const std::optional<Json> doc = try_parse_json(text);
  std::vector<int64_t> out;
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out.push_back(v.get<int64_t>());
    } else {
      return {};
    }
  }
  return out;
}

std::string ids_json(const std::vector<int64_t>& ids) { return dump_json(nlohmann::json(ids)); }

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
  auto found = sqlite::query_optional(db_, fmt::format("SELECT {} FROM patterns p WHERE p.id = ?1", kPatternColumns),
                                      {id}, pattern_from_row);
  if (!found) fail("no pattern with id {}", quoted(id));
  return std::move(*found);
}

void Store::store_pattern_vec(std::string_view id, std::span<const float> vector) {
  auto seq = sqlite::query_optional(db_, "SELECT seq FROM patterns WHERE id = ?1", {id}, sqlite::first_int64);
  if (!seq) fail("no pattern with id {}", quoted(id));
  vec_db().execute("DELETE FROM pattern_vec WHERE rowid = ?1", {*seq});
  vec_db().execute("INSERT INTO pattern_vec (rowid, embedding) VALUES (?1, ?2)", {*seq, embed::vec_to_blob(vector)});
}

Pattern Store::edit_pattern(std::string_view id, const std::optional<std::string>& trigger,
                            const std::optional<std::string>& guidance,
                            const std::optional<std::pair<Scope, std::string>>& scope) {
  if (trigger) check_text_length(kPatternTextLimit, *trigger);
  if (guidance) check_text_length(kPatternTextLimit, *guidance);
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
  std::vector<Pattern> out;
  sqlite::for_each_row(db_,
                       fmt::format("SELECT {} FROM patterns p\n"
                                   "             ORDER BY CASE p.status WHEN 'pending' THEN 0 WHEN 'approved' THEN 1 "
                                   "ELSE 2 END, p.confidence DESC, p.seq",
                                   kPatternColumns),
                       {}, [&](const sqlite::Stmt& row) {
                         Pattern p = pattern_from_row(row);
                         if (std::find(statuses.begin(), statuses.end(), p.status) != statuses.end())
                           out.push_back(std::move(p));
                       });
  return out;
}

Pattern Store::add_pattern(const NewPattern& pattern, Time at, std::span<const float> trigger_vector) {
  std::string id = new_id();
  while (exists(Table::patterns, id)) id = new_id();
  sqlite::Transaction tx(db_, sqlite::TxMode::write);
  execute(
      "INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin,\n"
      "                      source_episode_ids, last_decay_at, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10)",
      {id, pattern.trigger, pattern.guidance, pattern.scope, pattern.scope_value, pattern.confidence,
       pattern.status, pattern.origin, ids_json(pattern.source_episode_ids), at});
  store_pattern_vec(id, trigger_vector);
  tx.commit();
  return get_pattern(id);
}

void Store::reinforce_pattern(std::string_view id, double confidence, const std::vector<int64_t>& source_episode_ids,
                              Time at, const std::optional<Teaching>& taught) {
  sqlite::Transaction tx(db_, sqlite::TxMode::write);
  if (taught) {
    execute("UPDATE patterns SET trigger = ?2, guidance = ?3, origin = 'user', status = 'approved' WHERE id = ?1",
            {id, taught->trigger, taught->guidance});
    store_pattern_vec(id, taught->trigger_vector);
  }
  execute("UPDATE patterns SET confidence = ?2, source_episode_ids = ?3, updated_at = ?4 WHERE id = ?1",
          {id, confidence, ids_json(source_episode_ids), at});
  tx.commit();
}

std::vector<NearPattern> Store::nearest_patterns(std::span<const float> vector, int64_t k) {
  return sqlite::query_rows(vec_db(),
                            fmt::format("SELECT {}, v.distance FROM (SELECT rowid, distance FROM pattern_vec "
                                        "WHERE embedding MATCH ?1 AND k = ?2) v JOIN patterns p ON p.seq = v.rowid "
                                        "ORDER BY v.distance",
                                        kPatternColumns),
                            {embed::vec_to_blob(vector), k},
                            [](const sqlite::Stmt& row) { return NearPattern{pattern_from_row(row), row.real(13)}; });
}

std::vector<std::string> Store::goal_pattern_ids(std::string_view goal_id) {
  return sqlite::query_rows(db_, "SELECT pattern_id FROM goal_patterns WHERE goal_id = ?1 ORDER BY pattern_id",
                            {goal_id}, sqlite::first_text);
}

void Store::bump_patterns(const std::vector<std::string>& ids, double delta, bool used) {
  const Time at = now();
  for (const std::string& id : ids) {
    execute(
        "UPDATE patterns SET confidence = MIN(1.0, MAX(0.0, confidence + ?2)), uses = uses + ?3,\n"
        "       last_used_at = CASE WHEN ?3 = 1 THEN ?4 ELSE last_used_at END, updated_at = ?4 WHERE id = ?1",
        {id, delta, int64_t{used ? 1 : 0}, at});
  }
}

void Store::delete_pattern(std::string_view id) {
  sqlite::Transaction tx(db_, sqlite::TxMode::write);
  auto seq = sqlite::query_optional(db_, "SELECT seq FROM patterns WHERE id = ?1", {id}, sqlite::first_int64);
  if (!seq) fail("no pattern with id {}", quoted(id));
  vec_db().execute("DELETE FROM pattern_vec WHERE rowid = ?1", {*seq});
  execute("DELETE FROM patterns WHERE seq = ?1", {*seq});
  tx.commit();
}

std::vector<PatternAge> Store::pattern_ages() {
  return sqlite::query_rows(db_, "SELECT id, confidence, last_used_at, last_decay_at FROM patterns", {},
                            [](const sqlite::Stmt& row) {
                              return PatternAge{row.text(0), row.real(1), row.opt_time(2), row.time(3)};
                            });
}

void Store::set_decayed_confidence(std::string_view id, double confidence, Time decayed_at) {
  execute("UPDATE patterns SET confidence = ?2, last_decay_at = ?3 WHERE id = ?1", {id, confidence, decayed_at});
}

std::vector<std::string> Store::weak_unapproved_patterns(double confidence) {
  return sqlite::query_rows(db_, "SELECT id FROM patterns WHERE confidence < ?1 AND status <> 'approved'",
                            {confidence}, sqlite::first_text);
}

}  // namespace qb::core::store
