/*
 * Converts learning log events between their C++ form and JSON text and derives their ids. Each
 * event has two texts: the stored one with members in a fixed order, and a canonical one with
 * sorted members whose SHA-256 is the id. Reading tries a direct scan of the stored form first and
 * hands whatever that refuses to a strict parser, which also produces the errors. Writer, scan and
 * strict parser each spell out the members, so a change to a body has to be made in all of them,
 * and adding or dropping a written member also changes the ids.
 */
#include "memory/learnlog/event.hpp"

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/crypto/hash.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::learnlog {

namespace {

// The order is that of the alternatives in Body: body_type indexes this list with the variant's
// index, and the fast reader switches on the position found here, 0 for "learned" to 4 for
// "retired".
const std::vector<std::string_view> kBodyTypes = {"learned", "served", "graded", "superseded_by", "retired"};
const std::vector<std::string_view> kLearningNames = {"episode", "research"};

// Both forms are written by the same serializer: no white space, escapes limited to \" \\ \b
// \t \n \f \r and \u00xx for the other control characters, everything else (slash, DEL,
// non-ASCII) as its own UTF-8 bytes. Invalid UTF-8 built in this process becomes U+FFFD in
// both forms alike, so an id always matches the stored text it belongs to.
template <typename J>
std::string dump_compact(const J& value) {
  return dump_json(value);
}

// The record sits in an object whose single key names its type, which learning_from_value requires
// in turn.
OrderedJson learning_to_json(const Learning& learning) {
  OrderedJson out = OrderedJson::object();
  if (const auto* e = std::get_if<Episode>(&learning.record)) out["episode"] = episode_to_ordered(*e);
  else out["research"] = research::research_to_json(std::get<research::Research>(learning.record));
  return out;
}

Learning learning_from_value(const JsonDocument& doc, const Json& value) {
  if (!value.is_object())
    doc.fail_at(value, fmt::format("invalid type: {}, expected enum Learning", json_unexpected(value)));
  if (value.size() != 1) doc.fail_at(value, "invalid value: map, expected map with a single key");
  const std::string& name = value.begin().key();
  const Json& record = value.begin().value();
  if (name == "episode") return Learning{episode_from_value(doc, record)};
  if (name == "research") return Learning{research::research_from_value(doc, record)};
  doc.fail_at(value, unknown_variant_text(name, kLearningNames));
}

// The members may stand in any order here, and ones this type does not use are passed over.
Body body_from_value(const JsonDocument& doc, const Json& value) {
  if (!value.is_object())
    doc.fail_at(value, fmt::format("invalid type: {}, expected internally tagged enum Body", json_unexpected(value)));
  auto find = [&](const char* name) -> const Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  auto need = [&](const char* name) -> const Json& {
    if (const Json* v = find(name)) return *v;
    doc.fail_after(value, fmt::format("missing field `{}`", name));
  };
  auto str = [&](const char* name) { return json_string(doc, need(name)); };
  // Absent and null both give an empty optional, whereas the fast reader accepts only absence for
  // these members and leaves null to this function.
  auto opt = [&](const char* name) -> std::optional<std::string> {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    return json_string(doc, *v);
  };
  const Json& type_value = need("type");
  std::string type = json_string(doc, type_value);
  if (type == "learned") return Learned{learning_from_value(doc, need("learning"))};
  if (type == "served") {
    Served s;
    s.learning = str("learning");
    s.session = opt("session");
    s.mode = str("mode");
    s.query = opt("query");
    return s;
  }
  if (type == "graded") {
    Graded g;
    g.learning = str("learning");
    g.grade = json_enum<research::Grade>(doc, need("grade"));
    g.signal = str("signal");
    g.session = opt("session");
    return g;
  }
  if (type == "superseded_by") return SupersededBy{str("learning"), str("by"), str("why")};
  if (type == "retired") return Retired{str("learning"), str("why")};
  doc.fail_at(type_value, unknown_variant_text(type, kBodyTypes));
}


// The end of the run of plain bytes from `i`: the first quote, backslash, control character or
// non-ASCII byte, or the end. Many bytes at a time, since most of a log is such runs.
size_t plain_run_end(std::string_view t, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // The constants repeat 0x01 and 0x80 in each byte, so eight bytes are tested with one
  // subtraction. A zero byte borrows and sets its high bit, and `~v` drops bytes that had it set
  // already.
  auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
#ifdef __SSE2__
  // Sixteen at a time: as signed bytes, non-ASCII ones are negative, so one compare finds them
  // together with the control characters.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // `i` must not exceed the size, or this unsigned difference would wrap; the same holds for the
  // loop below.
  while (t.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmplt_epi8(v, space));
    // The lowest set bit is the first hit: a quote at offset 5 gives mask 0x20, whose trailing
    // zero count is 5. DEL (0x7F) is positive and above space, so it stays plain.
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (t.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    // The terms look for non-ASCII, for bytes below 0x20, and for the two characters, which the
    // xor turns into zero bytes. A borrow can mark a byte wrongly only above a real hit, so the
    // answer for the whole word is right but the position is not; the byte loop finds that.
    bool special = (w & kHighs) != 0 || ((w - kOnes * 0x20) & ~w & kHighs) != 0 ||
                   has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'));
    if (special) break;
    i += 8;
  }
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

// ---- the fast reader ----
//
// Replay reads the whole log on every request, so events in exactly the form event_json writes
// (members in writer order, no white space, no \u escapes) are read by a direct scan. Anything
// else, including every malformed text, returns nothing and goes to the strict reader, which
// gives the same result for the texts both accept and the error for the others.
class WrittenForm {
 public:
  // Holds a view and a cursor, so the text must outlive the reader. `lit` and `key` leave the
  // cursor alone on failure and can be tried one after another; a failed `str` or `view` may stop
  // midway, after which the text is given up.
  explicit WrittenForm(std::string_view text) : t_(text) {}

  bool lit(std::string_view s) {
    if (!matches(i_, s)) return false;
    i_ += s.size();
    return true;
  }
  // Byte by byte: the texts are a few bytes long, shorter than a call to memcmp.
  bool matches(size_t at, std::string_view s) const {
    if (at > t_.size() || t_.size() - at < s.size()) return false;
    for (size_t k = 0; k < s.size(); ++k)
      if (t_[at + k] != s[k]) return false;
    return true;
  }
  bool at_end() const { return i_ == t_.size(); }

  // A JSON string (opening quote at the cursor) into `out`.
  bool str(std::string& out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    size_t start = i_;
    // Plain run first: most texts hold no escapes.
    i_ = plain_run_end(t_, i_);
    // The assignment replaces what `out` held; the loop then appends one character at a time from
    // the first byte that is not plain.
    out.assign(t_.data() + start, i_ - start);
    for (;;) {
      if (i_ >= t_.size()) return false;
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) return false;
        switch (t_[i_ + 1]) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // The writer's \u00xx of control characters; surrogates go to the strict reader.
            if (i_ + 6 > t_.size()) return false;
            unsigned cp = 0;
            for (size_t k = 2; k < 6; ++k) {
              char h = t_[i_ + k];
              unsigned d = h >= '0' && h <= '9'   ? unsigned(h - '0')
                           : h >= 'a' && h <= 'f' ? unsigned(h - 'a' + 10)
                           : h >= 'A' && h <= 'F' ? unsigned(h - 'A' + 10)
                                                  : 16u;
              if (d == 16) return false;
              cp = cp * 16 + d;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;
            if (cp < 0x80) {
              out += static_cast<char>(cp);
            } else if (cp < 0x800) {
              out += static_cast<char>(0xC0 | (cp >> 6));
              out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
              out += static_cast<char>(0xE0 | (cp >> 12));
              out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            // All six characters of the escape are consumed here, and `continue` skips the
            // two-character step of the short escapes.
            i_ += 6;
            continue;
          }
          default: return false;  // an invalid escape: the strict reader reports it
        }
        i_ += 2;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      size_t len = utf8_length(t_, i_);
      if (len == 0) return false;
      out.append(t_.data() + i_, len);
      i_ += len;
    }
  }

  // A string without escapes, as a view into the text; false for anything else.
  bool view(std::string_view& out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    size_t start = ++i_;
    // The run ends at each non-ASCII character, so the scan resumes after it. An escape is
    // refused, since a view into the text cannot hold the decoded character.
    while ((i_ = plain_run_end(t_, i_)) < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        out = t_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      size_t len = utf8_length(t_, i_);
      if (len == 0) return false;
      i_ += len;
    }
    return false;
  }
  bool view_member(std::string_view name, std::string_view& out) { return key(name) && view(out); }
  bool opt_view_member(std::string_view name) {
    if (!peek_key(name)) return true;
    std::string_view ignored;
    return key(name) && view(ignored);
  }

  // ,"name": then a string.
  bool member(std::string_view name, std::string& out) { return key(name) && str(out); }
  // Absence is a success with `out` left as it was. A present null fails in `str`, which sends the
  // event to the strict reader.
  bool opt_member(std::string_view name, std::optional<std::string>& out) {
    if (!peek_key(name)) return true;
    key(name);
    out.emplace();
    return str(*out);
  }
  // `"name":` preceded by "," unless it is the first member.
  bool key(std::string_view name, bool first = false) {
    size_t at = i_;
    if (!first) {
      if (at >= t_.size() || t_[at] != ',') return false;
      ++at;
    }
    if (at >= t_.size() || t_[at] != '"' || !matches(at + 1, name) || !matches(at + 1 + name.size(), "\":"))
      return false;
    // Three more than the name: two quotes and the colon. For "at" with its opening quote at 10,
    // the name is at 11, the closing quote at 13 and the value at 15.
    i_ = at + 3 + name.size();
    return true;
  }
  bool peek_key(std::string_view name) const {
    return matches(i_, ",\"") && matches(i_ + 2, name) && matches(i_ + 2 + name.size(), "\":");
  }
  // The word of an E as a string.
  template <WordEnum E>
  bool word_of(E& out) {
    std::string s;
    if (!str(s)) return false;
    const std::optional<E> v = from_word<E>(s);
    if (v) out = *v;
    return v.has_value();
  }
  // One of `names` as a string; its index.
  bool name_of(const std::vector<std::string_view>& names, size_t& out) {
    std::string s;
    if (!str(s)) return false;
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == s) {
        out = k;
        return true;
      }
    return false;
  }
  bool str_list(std::vector<std::string>& out) {
    if (!lit("[")) return false;
    if (lit("]")) return true;
    for (;;) {
      // After a comma another string has to follow, so `["a",]` is refused.
      out.emplace_back();
      if (!str(out.back())) return false;
      if (lit("]")) return true;
      if (!lit(",")) return false;
    }
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// Follows the member order of the stored episode. An optional member in another place is not seen
// by its check, so the closing brace fails to match and the strict reader takes over.
bool written_episode(WrittenForm& f, Episode& e) {
  if (!(f.lit("{") && f.key("uuid", true) && f.str(e.uuid) && f.member("author", e.author) &&
        f.member("created_at", e.created_at) && f.key("space") && f.word_of(e.space) && f.member("text", e.text) &&
        f.key("kind") && f.word_of(e.kind)))
    return false;
  if (!(f.opt_member("project", e.project) && f.opt_member("why", e.why) && f.opt_member("instead", e.instead) &&
        f.opt_member("team", e.team) && f.opt_member("by", e.by) && f.opt_member("sig", e.sig) &&
        f.opt_member("agent", e.agent)))
    return false;
  if (f.peek_key("procedure")) {
    Procedure& p = e.procedure.emplace();
    if (!(f.key("procedure") && f.lit("{") && f.key("request", true) && f.str(p.request) &&
          f.member("failed", p.failed) && f.member("error", p.error) && f.key("steps") && f.str_list(p.steps) &&
          f.opt_member("verify", p.verify) && f.lit("}")))
      return false;
  }
  return f.lit("}");
}

bool written_research(WrittenForm& f, research::Research& r) {
  if (!(f.lit("{") && f.key("id", true) && f.str(r.id) && f.member("session", r.session) && f.key("project")))
    return false;
  // The project key is required here and may hold null, unlike the optional members, which are
  // recognized by their absence.
  if (!f.lit("null")) {
    r.project.emplace();
    if (!f.str(*r.project)) return false;
  }
  return f.member("question", r.question) && f.key("queries") && f.str_list(r.queries) && f.key("sources") &&
         f.str_list(r.sources) && f.member("conclusion", r.conclusion) && f.member("created_at", r.created_at) &&
         f.opt_member("fetched_at", r.fetched_at) && f.lit("}");
}

bool written_body(WrittenForm& f, Body& body) {
  size_t type = 0;
  // `learning` is the second member of all five types, so its key is read before the types part: a
  // record follows for "learned", an id for the others.
  if (!(f.lit("{") && f.key("type", true) && f.name_of(kBodyTypes, type) && f.key("learning"))) return false;
  switch (type) {
    case 0: {
      if (f.lit("{\"episode\":")) {
        Episode e;
        if (!written_episode(f, e)) return false;
        body = Learned{Learning{std::move(e)}};
      } else if (f.lit("{\"research\":")) {
        research::Research r;
        if (!written_research(f, r)) return false;
        body = Learned{Learning{std::move(r)}};
      } else {
        return false;
      }
      if (!f.lit("}")) return false;
      break;
    }
    case 1: {
      Served s;
      if (!(f.str(s.learning) && f.opt_member("session", s.session) && f.member("mode", s.mode) &&
            f.opt_member("query", s.query)))
        return false;
      body = std::move(s);
      break;
    }
    case 2: {
      Graded g;
      if (!(f.str(g.learning) && f.key("grade") && f.word_of(g.grade) && f.member("signal", g.signal) &&
            f.opt_member("session", g.session)))
        return false;
      body = std::move(g);
      break;
    }
    case 3: {
      SupersededBy s;
      if (!(f.str(s.learning) && f.member("by", s.by) && f.member("why", s.why))) return false;
      body = std::move(s);
      break;
    }
    default: {
      Retired r;
      if (!(f.str(r.learning) && f.member("why", r.why))) return false;
      body = std::move(r);
      break;
    }
  }
  return f.lit("}");
}

}  // namespace

std::string_view body_type(const Body& body) { return kBodyTypes[body.index()]; }

// Empty for Learned, which carries the record instead of an id. The view points into `body` and
// ends with it.
std::string_view body_learning(const Body& body) {
  return std::visit(
      [](const auto& b) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Learned>) return {};
        else return b.learning;
      },
      body);
}

OrderedJson body_to_json(const Body& body) {
  OrderedJson out = OrderedJson::object();
  out["type"] = body_type(body);
  // An absent value is left out, not written as null: the fast scan expects that, and a null would
  // enter the canonical text and change the id.
  auto opt = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out[name] = *v;
  };
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        // The assignments fix the order in the stored text. Another order would leave the ids
        // alone, since those sort the members, but written_body would refuse the text and each
        // such read would take the slower way.
        if constexpr (std::is_same_v<T, Learned>) {
          out["learning"] = learning_to_json(b.learning);
        } else if constexpr (std::is_same_v<T, Served>) {
          out["learning"] = b.learning;
          opt("session", b.session);
          out["mode"] = b.mode;
          opt("query", b.query);
        } else if constexpr (std::is_same_v<T, Graded>) {
          out["learning"] = b.learning;
          out["grade"] = word(b.grade);
          out["signal"] = b.signal;
          opt("session", b.session);
        } else if constexpr (std::is_same_v<T, SupersededBy>) {
          out["learning"] = b.learning;
          out["by"] = b.by;
          out["why"] = b.why;
        } else {
          out["learning"] = b.learning;
          out["why"] = b.why;
        }
      },
      body);
  return out;
}

std::string canonical_json(const Json& value) {
  // Json keeps object members in a std::map, which orders keys by their bytes.
  return dump_compact(value);
}

// The id covers `at`, `by`, `scope` and the body, so equal content gives equal ids. The conversion
// to Json sorts the nested members of the body too.
std::string event_id(std::string_view at, std::string_view by, EventScope scope, const Body& body) {
  Json content = Json::object();
  content["at"] = at;
  content["body"] = Json(body_to_json(body));
  content["by"] = by;
  content["scope"] = word(scope);
  std::string text = canonical_json(content);
  return sha256_hex(text);
}

Event new_event(std::string at, std::string by, EventScope scope, Body body) {
  Event e;
  // Computed before the moves below, which take the arguments' contents.
  e.id = event_id(at, by, scope, body);
  e.at = std::move(at);
  e.by = std::move(by);
  e.scope = scope;
  e.body = std::move(body);
  return e;
}

LearnedEvent learned_event(const Episode& episode) { return learned_event(episode, episode_json(episode)); }

// `episode_text` must be episode_json(episode): it goes into the stored text as it is, while the
// id is computed from `episode` itself.
LearnedEvent learned_event(const Episode& episode, std::string_view episode_text) {
  // new_event and event_json of the event, without building the episode's value three times:
  // both forms are the same serializer's objects, so the episode's part of the stored form is
  // its own text, and the canonical form is the sorted members around the sorted episode.
  const EventScope scope = episode.space == Space::team ? EventScope::shared : EventScope::private_;
  const std::string at = dump_compact(Json(episode.created_at));
  const std::string by = dump_compact(Json("author:" + episode.author));
  const std::string scope_text = dump_compact(Json(word(scope)));
  // The keys are put in byte order by hand: at, body, by, scope, and learning before type. This
  // has to equal the text event_id would hash, or the same event would get two ids.
  std::string canonical = "{\"at\":" + at + ",\"body\":{\"learning\":{\"episode\":";
  // Converting the ordered episode to Json sorts its members at each depth.
  canonical += dump_compact(Json(episode_to_ordered(episode)));
  canonical += "},\"type\":\"learned\"},\"by\":" + by + ",\"scope\":" + scope_text + "}";
  LearnedEvent out{sha256_hex(canonical), scope, {}};
  out.json.reserve(episode_text.size() + at.size() + by.size() + 150);
  // The order here is the stored one, as in event_json; the hex id needs no escaping.
  out.json += "{\"id\":\"" + out.id + "\",\"at\":" + at + ",\"by\":" + by + ",\"scope\":" + scope_text;
  out.json += ",\"body\":{\"type\":\"learned\",\"learning\":{\"episode\":";
  out.json += episode_text;
  out.json += "}}}";
  return out;
}

std::string event_json(const Event& event) {
  OrderedJson out = OrderedJson::object();
  out["id"] = event.id;
  out["at"] = event.at;
  out["by"] = event.by;
  out["scope"] = word(event.scope);
  out["body"] = body_to_json(event.body);
  return dump_compact(out);
}

std::optional<Event> read_written_event(std::string_view text) {
  WrittenForm f(text);
  Event e;
  // Each step moves the cursor, so the chain has to keep the order of event_json. The end check
  // refuses trailing text, even white space.
  if (!(f.lit("{") && f.key("id", true) && f.str(e.id) && f.member("at", e.at) && f.member("by", e.by) &&
        f.key("scope") && f.word_of(e.scope) && f.key("body") && written_body(f, e.body) && f.lit("}") && f.at_end()))
    return std::nullopt;
  return e;
}

// Reads an event without copying the strings it returns: the views point into `text`, which must
// outlive the result. "learned" events (type 0) are refused, and so is a string with an escape
// where a view is taken, so an empty result does not mean the text is malformed.
std::optional<EventView> view_written_event(std::string_view text) {
  WrittenForm f(text);
  EventView v;
  EventScope scope = EventScope::private_;
  if (!(f.lit("{") && f.key("id", true) && f.view(v.id) && f.view_member("at", v.at) && f.view_member("by", v.by) &&
        f.key("scope") && f.word_of(scope) && f.key("body") && f.lit("{") && f.key("type", true) &&
        f.name_of(kBodyTypes, v.type) && v.type != 0 && f.key("learning") && f.view(v.learning)))
    return std::nullopt;
  bool ok = false;
  // `a` and `b` depend on the type: the mode for 1, the signal for 2, `by` and `why` for 3, `why`
  // for 4. Session and query are only checked for form and not returned.
  switch (v.type) {
    case 1: ok = f.opt_view_member("session") && f.view_member("mode", v.a) && f.opt_view_member("query"); break;
    case 2: ok = f.key("grade") && f.word_of(v.grade) && f.view_member("signal", v.a) && f.opt_view_member("session"); break;
    case 3: ok = f.view_member("by", v.a) && f.view_member("why", v.b); break;
    default: ok = f.view_member("why", v.a); break;
  }
  if (!(ok && f.lit("}") && f.lit("}") && f.at_end())) return std::nullopt;
  return v;
}

// An empty result of the scan means only that the form differs, so the text is then parsed anew
// from its start, and errors for malformed text come from this second way.
Event event_from_json(std::string_view text) {
  if (auto e = read_written_event(text)) return std::move(*e);
  JsonDocument doc = JsonDocument::parse(text);
  const Json& root = doc.root();
  if (!root.is_object())
    doc.fail_at(root, fmt::format("invalid type: {}, expected struct Event", json_unexpected(root)));
  JsonRecord r(doc, root, "struct Event", {"id", "at", "by", "scope", "body"});
  Event e;
  e.id = r.string("id");
  e.at = r.string("at");
  e.by = r.string("by");
  e.scope = json_enum<EventScope>(doc, r.require("scope"));
  e.body = body_from_value(doc, r.require("body"));
  return e;
}

}  // namespace qb::memory::learnlog
