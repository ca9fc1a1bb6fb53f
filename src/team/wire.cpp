#include "team/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>

#include "platform/async/work_pool.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/text.hpp"

namespace qb::team {

namespace {

constexpr std::array<std::string_view, 10> kRequestFields = {"team",    "kind",    "collections", "indexes", "blob",
                                                             "grant",   "entries", "addrs",       "have",    "projects"};
constexpr std::array<std::string_view, 4> kFinalFields = {"episodes", "keys", "collections", "lib_indexes"};
constexpr std::array<std::string_view, 13> kReplyFields = {
    "ok",       "error", "entries",     "addrs",       "have",     "projects",     "episodes",
    "keys",     "collections", "lib_indexes", "lib_have", "have_indexes", "blob"};
constexpr std::array<std::string_view, 14> kEpisodeFields = {"uuid", "author", "created_at", "space", "text",
                                                             "kind", "project", "why",       "instead", "team",
                                                             "by",   "sig",     "agent",     "procedure"};

// --- reading the value forms ---

std::optional<std::string> read_opt_text(JsonCursor& c) {
  if (c.take_null()) return std::nullopt;
  return c.string();
}

std::vector<std::string> read_texts(JsonCursor& c) {
  std::vector<std::string> out;
  read_json_array(c, "a sequence", [&] { out.push_back(c.string()); });
  return out;
}

std::optional<std::set<std::string>> read_opt_text_set(JsonCursor& c) {
  if (c.take_null()) return std::nullopt;
  std::set<std::string> out;
  read_json_array(c, "a sequence", [&] { out.insert(c.string()); });
  return out;
}

// An array of exactly two elements, read by `first` and `second`.
template <typename First, typename Second>
void read_pair(JsonCursor& c, First first, Second second) {
  c.begin_array("a tuple of size 2");
  if (!c.next_element()) c.fail("invalid length 0, expected a tuple of size 2");
  first();
  if (!c.next_element()) c.fail("invalid length 1, expected a tuple of size 2");
  second();
  if (c.next_element()) c.fail("trailing characters");
}

VersionMap read_version_map(JsonCursor& c) {
  VersionMap out;
  c.begin_object("a map");
  std::string key;
  while (c.next_key(key)) {
    VersionPair pair;
    read_pair(c, [&] { pair.first = c.string(); }, [&] { pair.second = read_opt_text(c); });
    out.insert_or_assign(key, std::move(pair));
  }
  return out;
}

std::vector<Entry> read_entries(JsonCursor& c) {
  std::vector<Entry> out;
  read_json_array(c, "a sequence", [&] { out.push_back(read_entry(c)); });
  return out;
}

// A backup or a first sync carries thousands of learnings, and reading them took a tenth of a
// restore on one thread before any could be checked. The array is walked, each element checked
// and passed over, and every window of elements walked is read on the work pool, each element by
// a cursor of its own at its start, while the walk goes on. The walk runs at most two batches of
// windows ahead of the windows looked at: an element of a few bytes that a window reads costs a
// whole Episode, so the windows a refused message can cost stay a few, as a message of millions
// of such elements would otherwise have them all. The errors are those of reading in turn: the
// windows are looked at in their order, and the first with a failure is read again in turn; an
// element the walk refuses is read alone once the elements before it have been.
std::vector<memory::Episode> read_episodes_apart(JsonCursor& c) {
  constexpr size_t kWindow = 1024;  // elements walked before they are handed out
  constexpr size_t kPart = 64;      // elements one worker reads at a time
  constexpr size_t kBatch = 4;      // windows handed out to one group in turn
  struct Window {
    std::vector<size_t> starts;
    std::vector<memory::Episode> read;
    std::vector<char> failed;
  };
  // Made before the reading's tasks, which write into them: an early end waits for those running.
  std::deque<Window> windows;
  std::vector<size_t> starts;  // of the elements walked and not yet handed out
  // The batches of windows, by turns: the walk waits for the one before last, not for the last.
  std::array<async::TaskGroup, 2> reading;
  size_t looked_at = 0;   // windows read and found without a failure
  bool in_turn = false;  // the error on its way is the one of reading in turn
  // Throws the error of the first element that fails in turn among the windows before `to`, all
  // of them read.
  auto look_at = [&](size_t to) {
    for (; looked_at < to; ++looked_at) {
      const Window& w = windows[looked_at];
      if (std::find(w.failed.begin(), w.failed.end(), 1) == w.failed.end()) continue;
      in_turn = true;
      for (size_t start : w.starts) {
        JsonCursor one(c.text(), start);
        read_episode(one);  // throws at the first that failed
      }
    }
  };
  auto hand_out = [&] {
    const size_t batch = windows.size() / kBatch;
    async::TaskGroup& group = reading[batch % 2];
    if (windows.size() % kBatch == 0 && batch >= 2) {
      group.wait();
      look_at(windows.size() - kBatch);
    }
    Window& w = windows.emplace_back();
    w.starts.swap(starts);
    w.read.resize(w.starts.size());
    w.failed.assign(w.starts.size(), 0);
    for (size_t from = 0; from < w.starts.size(); from += kPart) {
      const size_t to = std::min(w.starts.size(), from + kPart);
      group.spawn([&c, &w, from, to] {
        for (size_t i = from; i < to; ++i) {
          try {
            JsonCursor one(c.text(), w.starts[i]);
            w.read[i] = read_episode(one);
          } catch (const Error&) {
            w.failed[i] = 1;
          }
        }
      });
    }
  };
  // Hands out the elements walked, waits for every window and looks at those not looked at.
  auto settle = [&] {
    if (!starts.empty()) hand_out();
    for (async::TaskGroup& group : reading) group.wait();
    look_at(windows.size());
  };
  try {
    read_json_array(c, "a sequence", [&] {
      const size_t start = c.value_start();
      try {
        c.skip();
      } catch (const Error&) {
        settle();
        in_turn = true;
        JsonCursor one(c.text(), start);
        read_episode(one);  // its own error when it has one before the walk's
        throw;
      }
      starts.push_back(start);
      if (starts.size() == kWindow) hand_out();
    });
  } catch (const Error&) {
    // The array's own error (a missing comma, say) comes after the elements before it.
    if (!in_turn) settle();
    throw;
  }
  settle();
  std::vector<memory::Episode> out;
  size_t count = 0;
  for (const Window& w : windows) count += w.read.size();
  out.reserve(count);
  for (Window& w : windows) std::move(w.read.begin(), w.read.end(), std::back_inserter(out));
  return out;
}

std::vector<library::Manifest> read_manifests(JsonCursor& c) {
  std::vector<library::Manifest> out;
  read_json_array(c, "a sequence", [&] { out.push_back(library::read_manifest(c)); });
  return out;
}

std::vector<LibIndex> read_lib_indexes(JsonCursor& c) {
  std::vector<LibIndex> out;
  read_json_array(c, "a sequence", [&] {
    LibIndex pair;
    read_pair(c, [&] { pair.first = c.string(); }, [&] { pair.second = c.string(); });
    out.push_back(std::move(pair));
  });
  return out;
}

RequestKind read_request_kind(JsonCursor& c) {
  const JsonCursor::Kind kind = c.peek();
  if (kind != JsonCursor::Kind::string && kind != JsonCursor::Kind::object) c.fail("expected value");
  std::string name;
  if (kind == JsonCursor::Kind::string) {
    name = c.string();
  } else {
    c.begin_object("enum RequestKind");
    if (!c.next_key(name)) c.fail("invalid type: map, expected enum RequestKind");
    if (!c.take_null()) c.fail_type("unit variant");
    std::string more;
    if (c.next_key(more)) c.fail("invalid type: map, expected enum RequestKind");
  }
  if (auto k = from_word<RequestKind>(name)) return *k;
  c.fail(unknown_variant_text(name, words<RequestKind>()));
}

// --- writing ---

void write_opt_text(JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_texts(JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
}

void write_opt_text_set(JsonWriter& w, const std::optional<std::set<std::string>>& set) {
  if (!set) {
    w.null();
    return;
  }
  w.begin_array();
  for (const std::string& text : *set) w.string(text);
  w.end_array();
}

void write_version_map(JsonWriter& w, const VersionMap& map) {
  w.begin_object();
  for (const auto& [key, pair] : map) {
    w.key(key);
    w.begin_array();
    w.string(pair.first);
    write_opt_text(w, pair.second);
    w.end_array();
  }
  w.end_object();
}

void write_entries(JsonWriter& w, const std::vector<Entry>& entries) {
  w.begin_array();
  for (const Entry& entry : entries) write_entry(w, entry);
  w.end_array();
}

void write_carried(JsonWriter& w, const std::vector<memory::Episode>& episodes,
                   const std::map<std::string, BackupKey>& keys, const std::vector<library::Manifest>& collections,
                   const std::vector<LibIndex>& lib_indexes) {
  w.key("episodes");
  w.begin_array();
  for (const memory::Episode& e : episodes) write_episode(w, e);
  w.end_array();
  w.key("keys");
  write_key_map(w, keys);
  w.key("collections");
  w.begin_array();
  for (const library::Manifest& m : collections) library::write_manifest(w, m);
  w.end_array();
  w.key("lib_indexes");
  w.begin_array();
  for (const auto& [hash, index] : lib_indexes) {
    w.begin_array();
    w.string(hash);
    w.string(index);
    w.end_array();
  }
  w.end_array();
}

// The fields both a request and a reply carry about the team itself.
void write_team_fields(JsonWriter& w, const std::vector<Entry>& entries, const AddrMap& addrs,
                       const std::vector<std::string>& have, const std::optional<std::set<std::string>>& projects) {
  w.key("entries");
  write_entries(w, entries);
  w.key("addrs");
  write_addr_map(w, addrs);
  w.key("have");
  write_texts(w, have);
  w.key("projects");
  write_opt_text_set(w, projects);
}

// The four carried lists, by their place among them.
struct Carried {
  std::vector<memory::Episode>& episodes;
  std::map<std::string, BackupKey>& keys;
  std::vector<library::Manifest>& collections;
  std::vector<LibIndex>& lib_indexes;
};

void read_carried(JsonCursor& c, size_t k, const Carried& into) {
  switch (k) {
    case 0: into.episodes = read_episodes_apart(c); break;
    case 1: into.keys = read_key_map(c); break;
    case 2: into.collections = read_manifests(c); break;
    default: into.lib_indexes = read_lib_indexes(c);
  }
}

}  // namespace

namespace {

// An episode in the array form, or with a procedure: read by the memory module's reader from a
// text holding only the keys it knows, so an unknown key of any size costs nothing.
memory::Episode read_episode_through_memory(JsonCursor& c, size_t start) {
  std::string known;
  JsonCursor again(c.text(), start);
  if (again.peek() == JsonCursor::Kind::object) {
    known = "{";
    again.begin_object("struct Episode");
    std::string key;
    while (again.next_key(key)) {
      const size_t value_start = again.value_start();
      again.skip();
      if (std::find(kEpisodeFields.begin(), kEpisodeFields.end(), key) == kEpisodeFields.end()) continue;
      if (known.size() > 1) known += ',';
      known += dump_json(Json(key));
      known += ':';
      known += c.text().substr(value_start, again.offset() - value_start);
    }
    known += '}';
  } else {
    again.skip();
    known = c.text().substr(start, again.offset() - start);
  }
  try {
    const Json value = parse_json_strict(known);
    return memory::episode_from_value(JsonDocument::of_value(nullptr), value);
  } catch (const Error& e) {
    c.fail_at(start, e.message());
  }
}

bool episode_is_utf8(const memory::Episode& e) {
  for (const std::string* text : {&e.uuid, &e.author, &e.created_at, &e.text})
    if (!is_utf8(*text)) return false;
  for (const auto* text : {&e.project, &e.why, &e.instead, &e.team, &e.by, &e.sig, &e.agent})
    if (*text && !is_utf8(**text)) return false;
  return true;
}

}  // namespace

std::vector<memory::Episode> read_episodes(JsonCursor& c) { return read_episodes_apart(c); }

// Read straight off the message, the memory module's rules: five required members, the others
// optional (null is absent), unknown keys skipped.
memory::Episode read_episode(JsonCursor& c) {
  const size_t start = c.value_start();
  if (c.peek() != JsonCursor::Kind::object) return read_episode_through_memory(c, start);
  memory::Episode e;
  bool has_procedure = false;
  uint32_t seen = 0;
  c.begin_object("struct Episode");
  std::string key;
  while (c.next_key(key)) {
    const auto it = std::find(kEpisodeFields.begin(), kEpisodeFields.end(), key);
    if (it == kEpisodeFields.end()) {
      c.skip();
      continue;
    }
    const size_t k = static_cast<size_t>(it - kEpisodeFields.begin());
    if (seen & (uint32_t{1} << k)) c.fail(fmt::format("duplicate field `{}`", key));
    seen |= uint32_t{1} << k;
    std::optional<std::string>* optional[] = {&e.project, &e.why, &e.instead, &e.team, &e.by, &e.sig, &e.agent};
    switch (k) {
      case 0: e.uuid = c.string(); break;
      case 1: e.author = c.string(); break;
      case 2: e.created_at = c.string(); break;
      case 3: e.space = read_json_enum<memory::Space>(c); break;
      case 4: e.text = c.string(); break;
      case 5: e.kind = read_json_enum<memory::Kind>(c); break;
      case 13:
        has_procedure = !c.take_null();
        if (has_procedure) c.skip();
        break;
      default: *optional[k - 6] = read_opt_text(c);
    }
  }
  for (size_t k = 0; k < 5; ++k)
    if (!(seen & (uint32_t{1} << k))) c.fail(fmt::format("missing field `{}`", kEpisodeFields[k]));
  if (has_procedure) {
    JsonCursor again(c.text(), start);
    e = read_episode_through_memory(again, start);
  }
  return e;
}

// The memory module's form byte for byte: members in declared order, absent ones left out.
void write_episode(JsonWriter& w, const memory::Episode& e) {
  if (e.procedure || !episode_is_utf8(e)) {
    w.raw(memory::episode_json(e));
    return;
  }
  w.begin_object();
  w.field("uuid", e.uuid);
  w.field("author", e.author);
  w.field("created_at", e.created_at);
  w.field("space", word(e.space));
  w.field("text", e.text);
  w.field("kind", word(e.kind));
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"project", &e.project}, {"why", &e.why}, {"instead", &e.instead}, {"team", &e.team},
      {"by", &e.by},           {"sig", &e.sig}, {"agent", &e.agent}};
  for (const auto& [name, value] : optional)
    if (*value) w.field(name, **value);
  w.end_object();
}

void write_request(std::string& out, const Request& r) {
  JsonWriter w(out, JsonLayout::compact);
  w.begin_object();
  w.field("team", r.team);
  w.field("kind", word(r.kind));
  w.key("collections");
  write_version_map(w, r.collections);
  w.key("indexes");
  write_texts(w, r.indexes);
  w.key("blob");
  write_opt_text(w, r.blob);
  w.key("grant");
  if (r.grant) {
    write_grant(w, *r.grant);
  } else {
    w.null();
  }
  write_team_fields(w, r.entries, r.addrs, r.have, r.projects);
  w.end_object();
}

void write_final(std::string& out, const Final& f) {
  JsonWriter w(out, JsonLayout::compact);
  w.begin_object();
  write_carried(w, f.episodes, f.keys, f.collections, f.lib_indexes);
  w.end_object();
}

namespace {

// The reply's fields before `blob`, which comes last.
void write_reply_fields(JsonWriter& w, const Reply& r) {
  w.begin_object();
  w.key("ok");
  w.boolean(r.ok);
  w.key("error");
  write_opt_text(w, r.error);
  write_team_fields(w, r.entries, r.addrs, r.have, r.projects);
  write_carried(w, r.episodes, r.keys, r.collections, r.lib_indexes);
  w.key("lib_have");
  write_version_map(w, r.lib_have);
  w.key("have_indexes");
  write_texts(w, r.have_indexes);
  w.key("blob");
}

}  // namespace

void write_reply(std::string& out, const Reply& r) {
  JsonWriter w(out, JsonLayout::compact);
  write_reply_fields(w, r);
  write_opt_text(w, r.blob);
  w.end_object();
}

void write_blob_reply(std::string& out, std::string_view content) {
  out.clear();
  Reply reply;
  reply.ok = true;
  {
    JsonWriter w(out, JsonLayout::compact);
    write_reply_fields(w, reply);
    w.raw("\"\"");
    w.end_object();
  }
  // Base64 needs no escapes: its text goes between the quotes as it is.
  const std::string tail = out.substr(out.size() - 2);  // the closing quote and brace
  out.resize(out.size() - 2);
  out.reserve(out.size() + (content.size() + 2) / 3 * 4 + tail.size());
  base64_encode_append(out, content);
  out += tail;
}

// Not a field list: its team fields are written by the one writer a reply shares.
Request read_request(std::string_view bytes) {
  Request r;
  JsonCursor c(bytes);
  read_json_record(c, "struct Request", kRequestFields, 0b1, 1, [&](size_t k) {
    switch (k) {
      case 0: r.team = c.string(); break;
      case 1: r.kind = read_request_kind(c); break;
      case 2: r.collections = read_version_map(c); break;
      case 3: r.indexes = read_texts(c); break;
      case 4: r.blob = read_opt_text(c); break;
      case 5:
        if (c.take_null()) {
          r.grant.reset();
        } else {
          r.grant = read_grant(c);
        }
        break;
      case 6: r.entries = read_entries(c); break;
      case 7: r.addrs = read_addr_map(c); break;
      case 8: r.have = read_texts(c); break;
      default: r.projects = read_opt_text_set(c);
    }
  });
  c.finish();
  return r;
}

// Not a field list: its carried lists are read and written by the functions a reply shares.
Final read_final(std::string_view bytes) {
  Final f;
  JsonCursor c(bytes);
  read_json_record(c, "struct Final", kFinalFields, 0, 0, [&](size_t k) {
    read_carried(c, k, Carried{f.episodes, f.keys, f.collections, f.lib_indexes});
  });
  c.finish();
  return f;
}

namespace {

// Not a field list: the blob may be kept where it lies in the text, and the blob reply is written
// around it.
Reply read_reply_with(std::string_view bytes, const std::function<void(JsonCursor&, Reply&)>& read_blob) {
  Reply r;
  JsonCursor c(bytes);
  read_json_record(c, "struct Reply", kReplyFields, 0b1, 1, [&](size_t k) {
    switch (k) {
      case 0: r.ok = c.boolean(); break;
      case 1: r.error = read_opt_text(c); break;
      case 2: r.entries = read_entries(c); break;
      case 3: r.addrs = read_addr_map(c); break;
      case 4: r.have = read_texts(c); break;
      case 5: r.projects = read_opt_text_set(c); break;
      case 6:
      case 7:
      case 8:
      case 9: read_carried(c, k - 6, Carried{r.episodes, r.keys, r.collections, r.lib_indexes}); break;
      case 10: r.lib_have = read_version_map(c); break;
      case 11: r.have_indexes = read_texts(c); break;
      default: read_blob(c, r);
    }
  });
  c.finish();
  return r;
}

}  // namespace

Reply read_reply(std::string_view bytes) {
  return read_reply_with(bytes, [](JsonCursor& c, Reply& r) { r.blob = read_opt_text(c); });
}

Reply read_reply_keeping_blob(std::string_view bytes, std::optional<std::string_view>& blob, std::string& copy) {
  blob.reset();
  return read_reply_with(bytes, [&](JsonCursor& c, Reply&) {
    if (c.take_null()) blob.reset();
    else blob = c.string_in_place(copy);
  });
}

}  // namespace qb::team
