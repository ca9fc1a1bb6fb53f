/*
 * Keeps two files in step with the user's permission answers: a JSON map of trust records that is
 * rewritten whole, and a log that grows by one line per entry. A graded call waits in memory under
 * its session and request until learn_from_answer takes it out, changes the trust record, saves
 * the map and logs the entry. Other processes share the map through the file, so save_trust
 * compares the file's stamp with the last one it knew and merges or sets aside what it finds
 * before writing. Statistics and recent entries are worked out from the log on each call. A store
 * has to come from load, which fills in both paths.
 */
#include "session/grading/trust_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <limits>
#include <system_error>

#include "core/data_dir.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/text/text.hpp"
#include "platform/time.hpp"
#include "session/agents/acp/json_members.hpp"
#include "session/grading/secret_mask.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using agents::acp::text_of;

namespace {

// Log lines are a few hundred bytes; anything far longer is no entry of ours.
constexpr size_t kMaxLogLine = 1 << 20;

// An empty optional becomes null instead of a missing key, so a log line has the same ten keys
// whether or not the call was answered.
template <typename E>
OJson optional_word(const std::optional<E>& value) {
  return value ? OJson(std::string(word(*value))) : OJson(nullptr);
}

// A missing key and a value that json_enum rejects by throwing both come back as nothing. Callers
// that must tell the two apart look the key up first, as optional_word_member does.
template <typename E>
std::optional<E> word_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  try {
    return json_enum<E>(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Absent or null: nothing; present: must read as E.
template <typename E>
bool optional_word_member(const Json& object, const char* key, std::optional<E>& out) {
  // The return value carries what `out` can't: `out` is empty both for a null and for an unknown
  // word, but only the unknown word returns false and makes read_log_entry turn the line down.
  const Json* v = member(object, key);
  if (!v || v->is_null()) return true;
  out = word_member<E>(object, key);
  return out.has_value();
}

// One record at the cursor; nothing unless approvals and denials are whole numbers that fit 32
// bits, the time a text or null and `always` a boolean, each given once.
std::optional<TrustRecord> read_trust_record(JsonCursor& c) {
  // Kinds are peeked at before a value is taken, so a wrong type ends in nothing here. What the
  // cursor throws on malformed text passes through to the catch in read_trust_map.
  if (c.peek() != JsonCursor::Kind::object) return std::nullopt;
  c.begin_object("a trust record");
  TrustRecord r;
  bool approvals = false, denials = false, at = false, always = false;
  // `seen` is set only once a count has been stored, and a second one for the same key then fails.
  // The range is checked before narrowing: 4294967295 is taken, while 4294967296 is refused rather
  // than wrapped to 0.
  auto count = [&](bool& seen, uint32_t& out) {
    if (seen || c.peek() != JsonCursor::Kind::number) return false;
    const uint64_t n = c.u64();
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(n);
    return seen = true;
  };
  std::string key;
  while (c.next_key(key)) {
    if (key == "approvals") {
      if (!count(approvals, r.approvals)) return std::nullopt;
    } else if (key == "denials") {
      if (!count(denials, r.denials)) return std::nullopt;
    } else if (key == "last_approved_at") {
      if (at) return std::nullopt;
      // Marked before the null is taken, so a null followed by a text under the same key still
      // counts as given twice.
      at = true;
      if (c.take_null()) continue;
      if (c.peek() != JsonCursor::Kind::string) return std::nullopt;
      r.last_approved_at = c.string();
    } else if (key == "always") {
      if (always || c.peek() != JsonCursor::Kind::boolean) return std::nullopt;
      always = true;
      r.always = c.boolean();
    } else {
      // Members with other names are stepped over, so they don't make a record unreadable.
      // trust_map_text writes just the four known ones, so they are gone after the next save.
      c.skip();
    }
  }
  // Only the two counts are required. A record without the other members keeps the defaults: no
  // approval time and `always` false.
  if (!approvals || !denials) return std::nullopt;
  return r;
}

// Streams the lines of `path` that are UTF-8; a missing or unreadable file has none.
template <typename F>
void for_each_log_line(const fs::path& path, F&& on_line) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return;
  LineReader reader(fd.get(), kMaxLogLine);
  while (auto line = reader.next()) {
    // A bad line is passed over and reading goes on, so one damaged entry does not hide those
    // after it.
    if (line->cut || !is_utf8(line->text)) continue;
    on_line(line->text);
  }
}

// The later of two time texts; a text that does not read loses.
bool later_time(const std::string& a, const std::optional<std::string>& than) {
  // With no time to beat, `a` wins without being parsed. Otherwise it must be strictly later, so
  // equal times leave the present text alone.
  if (!than) return true;
  const auto ta = parse_time(a);
  const auto tb = parse_time(*than);
  return ta && (!tb || *ta > *tb);
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined in one number, so 5 s and 20 ns become 5000000020. Two
  // writes of equal size within one second can still differ in this field, or in the inode after a
  // rename.
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// trust_map_text spells out these same four members by hand and in this order, so a member added
// here has to be added there and in read_trust_record too.
OJson trust_record_json(const TrustRecord& r) {
  OJson out = OJson::object();
  out["approvals"] = r.approvals;
  out["denials"] = r.denials;
  out["last_approved_at"] = r.last_approved_at ? OJson(*r.last_approved_at) : OJson(nullptr);
  out["always"] = r.always;
  return out;
}

// read_log_entry looks these keys up by the same names, so a renamed key would make the lines
// already in the log unreadable. `automatic` goes under "auto", which C++ reserves as a keyword.
OJson log_entry_json(const LogEntry& e) {
  OJson out = OJson::object();
  out["at"] = e.at;
  out["session"] = e.session;
  out["project"] = e.project;
  out["tool"] = e.tool;
  out["signature"] = e.signature;
  out["grade"] = std::string(word(e.grade));
  out["reason"] = e.reason;
  out["would"] = std::string(word(e.would));
  out["auto"] = optional_word(e.automatic);
  out["answer"] = optional_word(e.answer);
  return out;
}

OJson grade_stats_json(const GradeStats& s) {
  OJson out = OJson::object();
  out["answered"] = s.answered;
  out["would_save"] = s.would_save;
  out["false_allows"] = s.false_allows;
  out["auto_allowed"] = s.auto_allowed;
  return out;
}

std::optional<LogEntry> read_log_entry(std::string_view line) {
  Json value;
  try {
    value = parse_json_strict(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  LogEntry e;
  // The two arrays are paired by index, so their order and length must match each other and the
  // loop bound below.
  std::string* texts[] = {&e.at, &e.session, &e.project, &e.tool, &e.signature, &e.reason};
  const char* keys[] = {"at", "session", "project", "tool", "signature", "reason"};
  for (size_t k = 0; k < 6; ++k) {
    auto t = text_of(value, keys[k]);
    // One missing text rejects the whole line, so a partly filled entry is never returned.
    if (!t) return std::nullopt;
    *texts[k] = std::move(*t);
  }
  auto grade = word_member<Grade>(value, "grade");
  auto would = word_member<Verdict>(value, "would");
  if (!grade || !would) return std::nullopt;
  e.grade = *grade;
  e.would = *would;
  // Unlike the grade and the verdict above, these two may be absent or null. A word that doesn't
  // read still rejects the line.
  if (!optional_word_member(value, "auto", e.automatic) || !optional_word_member(value, "answer", e.answer))
    return std::nullopt;
  return e;
}

// One bad record spoils the whole map. save_trust relies on this: a partial result would pass for
// a readable file, and the records that did not read would be lost when it is written over.
std::optional<TrustMap> read_trust_map(std::string_view text) {
  // Read straight off the text: a hook reads this file on every tool call, and a document tree of
  // a thousand records costs more than the rest of the hook.
  try {
    JsonCursor c(text);
    if (c.peek() != JsonCursor::Kind::object) return std::nullopt;
    TrustMap map;
    std::string project, signature;
    c.begin_object("a map");
    while (c.next_key(project)) {
      // The check for a repeated project comes before map[project], which would otherwise return
      // the first entry and mix the second one's records into it.
      if (map.contains(project) || c.peek() != JsonCursor::Kind::object) return std::nullopt;
      // The entry is made before its records are read, so a project with an empty object is kept.
      // The reference stays good because std::map does not move its nodes.
      ProjectTrust& p = map[project];
      c.begin_object("a map");
      while (c.next_key(signature)) {
        if (p.contains(signature)) return std::nullopt;
        auto r = read_trust_record(c);
        if (!r) return std::nullopt;
        p.emplace(signature, *r);
      }
    }
    c.finish();
    return map;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string trust_map_text(const TrustMap& map) {
  // Written by hand, piece by piece into one buffer sized up front: the layout is fixed, and a
  // hook writes this file on every allowed call.
  auto append_quoted = [](std::string& out, const std::string& text) {
    // dump_json adds the quotes and the escapes, so a quote or line feed in a command can't end
    // its string early.
    out += dump_json(Json(text));
  };
  // The code below would give an opening brace, a line feed and a closing brace for an empty map.
  if (map.empty()) return "{}";
  // The sizes only set the reservation: 4 for the outer braces, 16 per project and 160 per record
  // for the fixed text around the names. Escapes may make the text longer, and then the buffer
  // just grows.
  size_t size = 4;
  for (const auto& [project, records] : map) {
    size += project.size() + 16;
    for (const auto& [signature, r] : records) size += signature.size() + 160;
  }
  std::string out;
  out.reserve(size);
  out += "{";
  bool first_project = true;
  for (const auto& [project, records] : map) {
    out += first_project ? "\n  " : ",\n  ";
    first_project = false;
    append_quoted(out, project);
    out += ": ";
    // A project is left without records when revoke takes its last one, and read_trust_map accepts
    // the empty object.
    if (records.empty()) {
      out += "{}";
      continue;
    }
    out += "{";
    bool first_record = true;
    for (const auto& [signature, r] : records) {
      out += first_record ? "\n    " : ",\n    ";
      first_record = false;
      append_quoted(out, signature);
      out += ": {\n      \"approvals\": ";
      out += std::to_string(r.approvals);
      out += ",\n      \"denials\": ";
      out += std::to_string(r.denials);
      out += ",\n      \"last_approved_at\": ";
      if (r.last_approved_at)
        append_quoted(out, *r.last_approved_at);
      else
        out += "null";
      out += ",\n      \"always\": ";
      out += r.always ? "true" : "false";
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::optional<std::string> hiding_key_of(const fs::path& folder) {
  const fs::path path = folder / kHidingKeyFile;
  // The key must be exactly 64 lowercase hex digits. A trailing line feed would make 65 characters
  // and fail.
  auto valid = [](const std::string& key) {
    return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  try {
    // A key file that exists settles the matter. When its content is not valid the result is
    // nothing and the file is left as it is, since a new key would change how the same line is
    // signed.
    if (std::optional<std::string> key = read_file_if_exists(path)) return valid(*key) ? key : std::nullopt;
    core::create_folders(folder);
    // Made whole under its name or not at all: two processes that start at once read one key.
    UniqueFd fd = open_unnamed(folder, 0600);
    if (!fd) return std::nullopt;
    const std::string key = random_hex(32);
    // A short write counts as failure, and the data is synced before the file gets its name, so no
    // half-written key can be found under it.
    if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(fd.get()) != 0)
      return std::nullopt;
    link_unnamed(fd.get(), path);
    // The key is read back rather than returned directly: if another process linked its own file
    // first, that key is the one both must use.
    std::optional<std::string> kept = read_file_if_exists(path);
    if (kept && valid(*kept)) return kept;
  } catch (const std::exception&) {
    // No key: this process draws its own (see set_hiding_key).
  }
  return std::nullopt;
}

TrustStore TrustStore::load(const fs::path& folder) {
  if (std::optional<std::string> key = hiding_key_of(folder)) set_hiding_key(std::move(*key));
  TrustStore store;
  store.trust_path_ = folder / kTrustFile;
  store.log_path_ = folder / kGradeLogFile;
  // The stamp is taken before the text is read. If the file is replaced in between, the old stamp
  // won't match at the next save, which then merges. The other order could pair a new stamp with
  // old text and hide the change.
  const std::optional<FileStamp> stamp = file_stamp(store.trust_path_);
  if (!stamp) return store;
  try {
    if (auto map = read_trust_map(read_file(store.trust_path_))) {
      store.trust_ = std::move(*map);
      store.known_stamp_ = stamp;  // an unreadable file stays unknown, to be kept aside
    }
  } catch (const std::exception&) {
    // Unreadable: the store starts empty and the file stays unknown (above).
  }
  return store;
}

// Looks up with find, since operator[] would leave an empty project behind. The pointer leads into
// the store's own map: it is good until that record is erased, and a change made through it
// reaches the file only with save_trust.
TrustRecord* TrustStore::find_record(const std::string& project, const std::string& signature) {
  auto p = trust_.find(project);
  if (p == trust_.end()) return nullptr;
  auto r = p->second.find(signature);
  return r == p->second.end() ? nullptr : &r->second;
}

void TrustStore::save_trust() {
  with_context(fmt::format("can't save {}", trust_path_.string()), [&] {
    core::create_folders(trust_path_.parent_path());
    const std::optional<FileStamp> stamp = file_stamp(trust_path_);
    // Unchanged since this store read or wrote it: nothing of another process's to keep.
    if (stamp && stamp != known_stamp_) {
      std::optional<TrustMap> theirs;
      try {
        theirs = read_trust_map(read_file(trust_path_));
      } catch (const std::exception&) {
        // Unreadable is kept aside below, like a damaged file.
      }
      if (!theirs) {
        // A file we cannot read is kept rather than written over.
        const fs::path aside = trust_path_.parent_path() / ("trust.json.unreadable-" + random_hex(4));
        // ENOENT means the file went away after it was stamped, so there is nothing left to keep.
        // Other failures stop the save before the file is written over.
        if (::rename(trust_path_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
          throw os_error(errno, "keeping aside " + trust_path_.string());
      } else {
        // Another process (the hook) may have refreshed a record since this map was read.
        for (auto& [project, records] : trust_) {
          auto tp = theirs->find(project);
          if (tp == theirs->end()) continue;
          for (auto& [signature, record] : records) {
            auto tr = tp->second.find(signature);
            if (tr == tp->second.end() || !tr->second.last_approved_at) continue;
            if (later_time(*tr->second.last_approved_at, record.last_approved_at))
              record.last_approved_at = tr->second.last_approved_at;
          }
        }
      }
    }
    write_file_atomic(trust_path_, trust_map_text(trust_));
    // Stamped only after the write has succeeded, so the next save can skip reading back its own
    // file. After a failed write the old stamp stays and the file is checked again.
    known_stamp_ = file_stamp(trust_path_);
  });
}

void TrustStore::append_grade_log(const LogEntry& entry) const {
  // The line feed is part of the same text, because a separate write could land after another
  // process's line.
  const std::string line = dump_json(log_entry_json(entry)) + "\n";
  UniqueFd fd{::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (!fd) return;
  // One write: O_APPEND keeps concurrent writers' lines whole.
  (void)write_some(fd.get(), line);
}

// A second entry for the same session and request replaces the first.
void TrustStore::put_pending(const std::string& session, const std::string& request, LogEntry entry) {
  pending_[{session, request}] = std::move(entry);
}

// The entry goes without being logged or learned from, and an unknown pair is ignored.
void TrustStore::drop_pending(const std::string& session, const std::string& request) {
  pending_.erase({session, request});
}

void TrustStore::learn_from_answer(const std::string& session, const std::string& request, PermissionAnswer answer) {
  auto it = pending_.find({session, request});
  if (it == pending_.end()) return;
  LogEntry entry = std::move(it->second);
  // Taken out before anything can throw, so an answer that arrives twice counts once, even when
  // the save fails.
  pending_.erase(it);
  entry.answer = answer;
  std::exception_ptr not_saved;
  // An entry with this signature gets no trust record; it is only logged.
  if (entry.signature != "denied") {
    // Both facts needed to go back are gathered before operator[] below creates the project or the
    // record.
    const bool had_project = trust_.contains(entry.project);
    const std::optional<TrustRecord> before = [&]() -> std::optional<TrustRecord> {
      if (const TrustRecord* known = find_record(entry.project, entry.signature)) return *known;
      return std::nullopt;
    }();
    TrustRecord& r = trust_[entry.project][entry.signature];
    if (answer == PermissionAnswer::deny) {
      // The counts stop at the largest 32-bit value instead of wrapping to 0.
      r.denials += r.denials < std::numeric_limits<uint32_t>::max() ? 1 : 0;
      // One denial wipes out the trust gained so far: 4 approvals and 1 denial become 0 approvals
      // and 2 denials, and `always` is cleared. last_approved_at stays.
      r.approvals = 0;
      r.always = false;
    } else {
      r.approvals += r.approvals < std::numeric_limits<uint32_t>::max() ? 1 : 0;
      r.last_approved_at = rfc3339_text(now());
      // A plain approval leaves an earlier `always` standing.
      if (answer == PermissionAnswer::allow_always) r.always = true;
    }
    try {
      save_trust();
    } catch (const std::exception&) {
      // The record stays as trust.json has it, which is what the hook goes by.
      if (before) {
        // The way back depends on what was there before: an old record is restored, a new one in a
        // known project is erased, and a project made by this call goes altogether.
        trust_[entry.project][entry.signature] = *before;
      } else if (had_project) {
        trust_[entry.project].erase(entry.signature);
      } else {
        trust_.erase(entry.project);
      }
      // Held back rather than thrown here, so that the log line below is written first.
      not_saved = std::current_exception();
    }
  }
  append_grade_log(entry);  // the answer was given either way
  if (not_saved) std::rethrow_exception(not_saved);
}

bool TrustStore::revoke(const std::string& project, const std::string& signature) {
  auto p = trust_.find(project);
  if (p == trust_.end()) return false;
  auto r = p->second.find(signature);
  if (r == p->second.end()) return false;
  // A copy, because erasing ends the life of the record that `r` points to and a failed save needs
  // it again.
  const TrustRecord record = r->second;
  p->second.erase(r);
  try {
    save_trust();
  } catch (const std::exception&) {
    // Still granted on disk, so still granted here.
    trust_[project][signature] = record;
    throw;
  }
  return true;
}

// Returns a copy, so the caller's records don't change with the store. An unknown project gives an
// empty map.
ProjectTrust TrustStore::trusted_for(const std::string& project) const {
  auto p = trust_.find(project);
  return p == trust_.end() ? ProjectTrust{} : p->second;
}

std::map<Grade, GradeStats> TrustStore::grade_stats() const {
  std::map<Grade, GradeStats> out;
  for_each_log_line(log_path_, [&](const std::string& line) {
    auto e = read_log_entry(line);
    if (!e) return;
    // A grade gets its entry with its first readable line, so one that doesn't occur in the log is
    // missing from the result rather than zero.
    GradeStats& s = out[e->grade];
    if (e->automatic == Verdict::allow) ++s.auto_allowed;
    if (e->answer) {
      ++s.answered;
      // Only answered calls that would have been allowed are split further. A denied one adds 1 to
      // answered and 1 to false_allows; if the verdict was to ask, just answered rises.
      if (e->would == Verdict::allow) {
        if (*e->answer == PermissionAnswer::deny) {
          ++s.false_allows;
        } else {
          ++s.would_save;
        }
      }
    }
  });
  return out;
}

std::vector<LogEntry> TrustStore::recent_grades(size_t n) const {
  std::deque<LogEntry> last;
  if (n == 0) return {};
  for_each_log_line(log_path_, [&](const std::string& line) {
    auto e = read_log_entry(line);
    if (!e) return;
    last.push_back(std::move(*e));
    // Holds a sliding window, so memory depends on `n` and not on the length of the log. With n =
    // 2 and entries a, b, c it ends with b and c, returned as c, b.
    if (last.size() > n) last.pop_front();
  });
  return std::vector<LogEntry>(last.rbegin(), last.rend());
}

}  // namespace qb::session::grading
