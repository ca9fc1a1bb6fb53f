/*
 * Reads JSON text by recursive descent, whole into a tree or token by token, and turns values into
 * typed results with placed errors. One parser does the byte work: the parse functions run it once
 * over a text, while a cursor keeps one alive and shares its position and depth budget between
 * calls. The tree stores no positions, so an error about a tree value finds it by address, then
 * reads the text again along that path. The record class and typed helpers work on such a tree and
 * report through its document. With a cursor, a container must be opened before its members are
 * asked for.
 */
#include "platform/json/json.hpp"

#include "platform/json/cursor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb {

namespace {

// Real lines count from 1, so a line of 0 means that no place is known and the message goes out
// unchanged.
std::string position_text(const std::string& message, JsonPos pos) {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// The place after the first `offset` bytes of `text`: its line, and the bytes of that line
// read so far. Counted only for an error being reported, so reading stays linear.
JsonPos position_in(std::string_view text, size_t offset) {
  JsonPos pos{1, 0};
  size_t line_start = 0;
  const char* begin = text.data();
  const char* end = begin + offset;
  for (const char* p = begin; p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p) {
    ++pos.line;
    line_start = static_cast<size_t>(p + 1 - begin);
  }
  pos.column = offset - line_start;
  return pos;
}

// One step from a value to a member of it: an array index, or an object key.
struct PathStep {
  // Has a meaning only while key is null; locate tells the two kinds of step apart by key alone.
  size_t index = 0;
  // Points at the key inside the tree, so a path must not outlive the tree or a change to it.
  const std::string* key = nullptr;
};

// The steps from `node` down to `target` (by address); false when `target` is not below it.
bool path_to(const Json& node, const Json* target, std::vector<PathStep>& path) {
  // Addresses are compared, not contents: two equal members stay distinct, and a copy of a member
  // is not found. On success the steps stay in path; each dead end pops its own step, so path is
  // the route to the node in hand.
  if (&node == target) return true;
  if (node.is_array()) {
    for (size_t k = 0; k < node.size(); ++k) {
      path.push_back({k, nullptr});
      if (path_to(node[k], target, path)) return true;
      path.pop_back();
    }
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      path.push_back({0, &it.key()});
      if (path_to(it.value(), target, path)) return true;
      path.pop_back();
    }
  }
  return false;
}
}  // namespace

// Recursive descent over the bytes, placing values straight into their final slots.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text, size_t start = 0, int max_depth = kJsonMaxDepth)
      : text_(text), i_(start), depth_left_(max_depth + 1) {}

  // Reads one value at the start of the text into `out`; returns where it ended.
  size_t parse_prefix(Json& out) {
    skip_ws();
    parse_value(out);
    return i_;
  }

  // Reads the whole text as one value into `out`.
  void parse_document(Json& out) {
    skip_ws();
    parse_value(out);
    skip_ws();
    if (i_ < text_.size()) fail_peek("trailing characters");
  }

  // Where the value at the end of `path` stands in a text that parse_document accepted.
  JsonDocument::Span locate(const std::vector<PathStep>& path) {
    // The text has passed the parser once, so brackets, commas and colons are stepped over without
    // checks; text that was not accepted before must not be given here. Whatever stands before the
    // target is parsed into skipped just to get past it.
    Json skipped;
    skip_ws();
    for (const PathStep& step : path) {
      ++i_;  // '[' or '{'
      skip_ws();
      if (!step.key) {
        for (size_t k = 0; k < step.index; ++k) {
          parse_value(skipped);
          skip_ws();
          ++i_;  // ','
          skip_ws();
        }
        continue;
      }
      for (;;) {
        ++i_;  // '"'
        // Keys are decoded before the comparison, because the tree holds decoded keys while the
        // text may spell one with escapes. The first match is the right one, since parse_document
        // refuses repeated keys.
        bool found = parse_string() == *step.key;
        skip_ws();
        ++i_;  // ':'
        skip_ws();
        if (found) break;
        parse_value(skipped);
        skip_ws();
        ++i_;  // ','
        skip_ws();
      }
    }
    JsonDocument::Span span;
    span.start = i_;
    parse_value(skipped);
    span.end = i_;
    return span;
  }

 private:
  friend class JsonCursor;
  std::string_view text_;
  size_t i_ = 0;
  int depth_left_;  // one more than the levels still allowed

  // For an error in bytes already consumed; fail_peek is for one found in the next, unread byte.
  // With the whole text x, nothing is consumed yet, so fail_peek reports column 1 where this would
  // report column 0.
  [[noreturn]] void fail(const std::string& message) { fail_at(i_, message); }
  // As if the next byte had been read.
  [[noreturn]] void fail_peek(const std::string& message) { fail_at(std::min(text_.size(), i_ + 1), message); }
  [[noreturn]] void fail_at(size_t offset, const std::string& message) {
    throw Error(position_text(message, position_in(text_, offset)));
  }

  bool at_end() const { return i_ >= text_.size(); }
  // Does no bounds check, so at_end must have been ruled out first.
  char peek() const { return text_[i_]; }

  void skip_ws() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
      else break;
    }
  }

  // Expects white space to be skipped already, and leaves i_ just past the value without skipping
  // what follows. The quote of a string is consumed here, while arrays, objects and numbers start
  // with i_ still on their first byte.
  void parse_value(Json& out) {
    if (at_end()) fail_peek("EOF while parsing a value");
    switch (peek()) {
      case 'n': parse_ident("null"); out = nullptr; break;
      case 't': parse_ident("true"); out = true; break;
      case 'f': parse_ident("false"); out = false; break;
      case '"': ++i_; out = parse_string(); break;
      case '[': parse_array(out); break;
      case '{': parse_object(out); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          parse_number(out);
        } else {
          fail_peek("expected value");
        }
    }
  }

  // The caller has matched the first letter, so the comparison starts at index 1. The byte after
  // the word is not looked at: for nullx this returns with i_ at the x, and whoever reads on has
  // to refuse it.
  void parse_ident(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (at_end()) fail("EOF while parsing a value");
      if (text_[i_] != word[k]) fail_peek("expected ident");
      ++i_;
    }
  }

  // Walks the JSON grammar by hand before converting, since strtod alone would also take forms
  // that JSON forbids, such as hexadecimal. The conversion then works on exactly the bytes from
  // start to i_.
  void parse_number(Json& out) {
    size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (at_end()) fail("EOF while parsing a value");
    if (!digit()) fail_peek("invalid number");
    if (peek() == '0') {
      ++i_;
      // A leading zero must stand alone before the point or exponent: 0 and 0.5 pass, 01 fails.
      if (digit()) fail_peek("invalid number");
    } else {
      while (digit()) ++i_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) fail("EOF while parsing a value");
      if (!digit()) fail_peek("invalid number");
      while (digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) fail("EOF while parsing a value");
      if (!digit()) fail_peek("invalid number");
      while (digit()) ++i_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + i_;
    if (!is_float) {
      // Negative integers are stored signed and the others unsigned, and the typed reads below
      // choose by that difference. 18446744073709551615 still fits; for one more, from_chars
      // reports an error and the number falls through to the double.
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return;
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return;
        }
      }
      // Too large for 64 bits: kept as a floating-point number.
    }
    // strtod needs a terminated string, which a view into the text does not give, hence the copy.
    // 1e400 becomes infinity and is refused, while 1e-400 rounds to zero and is kept.
    double v = std::strtod(std::string(first, last).c_str(), nullptr);
    if (std::isinf(v)) fail("number out of range");
    out = v;
  }

  // Takes exactly four digits of either case, each shifting in four bits, so 00e9 gives 0xE9. The
  // digit is consumed before it is judged, so an error's column includes the bad one.
  unsigned parse_hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string");
      char c = text_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  // cp must be no surrogate and at most 0x10FFFF, which scan_string ensures before the call. For
  // 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // After the opening quote; consumes the closing one.
  std::string parse_string() {
    std::string s;
    scan_string(&s);
    return s;
  }

  // The same checks; the decoded text goes to `sink` unless that is null (a skipped value).
  void scan_string(std::string* sink) {
    // Gives the escape branch somewhere to write when there is no sink, so that it need not test
    // for one at each character.
    std::string scratch;
    std::string& s = sink ? *sink : scratch;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      // Unsigned, so that bytes from 0x80 up do not compare as negative in the range tests below.
      unsigned char c = static_cast<unsigned char>(text_[i_++]);
      if (c == '"') return;
      if (c == '\\') {
        if (at_end()) fail("EOF while parsing a string");
        char e = text_[i_++];
        switch (e) {
          case '"': s += '"'; break;
          case '\\': s += '\\'; break;
          case '/': s += '/'; break;
          case 'b': s += '\b'; break;
          case 'f': s += '\f'; break;
          case 'n': s += '\n'; break;
          case 'r': s += '\r'; break;
          case 't': s += '\t'; break;
          case 'u': {
            unsigned cp = parse_hex4();
            // A code point above 0xFFFF is spelled as two escapes, the high half first. The low
            // half must follow at once, and a low half on its own is refused, so no surrogate
            // reaches append_utf8.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
                if (at_end()) fail("EOF while parsing a string");
                fail("lone leading surrogate in hex escape");
              }
              i_ += 2;
              unsigned low = parse_hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
              // For D83D followed by DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("invalid unicode code point");
            }
            append_utf8(s, cp);
            break;
          }
          default: fail("invalid escape");
        }
        if (!sink) scratch.clear();  // a skipped string keeps nothing
        continue;
      }
      // A raw newline or tab inside a string ends up here; it has to be written as an escape.
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        // A run of plain bytes at once: a long string is appended in one piece.
        const size_t begin = i_ - 1;
        // c is consumed and judged already, so the search goes on after it, while begin reaches
        // back one byte to include it in the run.
        i_ += json_plain_prefix(text_.substr(i_));
        if (sink) s.append(text_.substr(begin, i_ - begin));
        continue;
      }
      // A multi-byte UTF-8 sequence, checked whole.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      size_t begin = i_ - 1;
      // The whole length is held against the end of the text before the loop reads the
      // continuation bytes. A length of 0 means that the byte cannot start a sequence.
      if (len == 0 || begin + len > text_.size()) fail("invalid unicode code point");
      unsigned cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; ++k) {
        unsigned char b = static_cast<unsigned char>(text_[begin + k]);
        if ((b & 0xC0) != 0x80) fail("invalid unicode code point");
        cp = (cp << 6) | (b & 0x3F);
      }
      static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses a code point written in more bytes than it needs: C0 80 decodes to 0, below the
      // 0x80 where two bytes begin. Surrogates and values past the Unicode range fail too, so
      // stored text is valid UTF-8.
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid unicode code point");
      if (sink) s.append(text_.substr(begin, len));
      i_ = begin + len;
    }
  }

  // Spends one level for a container about to be opened. With a max_depth of 2 the counter starts
  // at 3, two nested containers bring it to 1, and a third brings it to 0 and fails. A normal
  // close must give the level back, or siblings would add up as if they were nested.
  void enter() {
    if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
  }

  void parse_array(Json& out) {
    enter();
    ++i_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_ws();
    // The empty array is settled before the loop, which starts by reading an element and would
    // report the bracket as a missing value.
    if (!at_end() && peek() == ']') {
      ++i_;
    } else {
      for (;;) {
        parse_value(elements.emplace_back());  // nothing else touches `elements` meanwhile
        skip_ws();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ',') {
          ++i_;
          skip_ws();
          // Tested here so that the bracket gets its own message and is not taken for a bad
          // element. In [1,] three bytes are consumed at this point, so the error is at column 4.
          if (!at_end() && peek() == ']') fail_peek("trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++i_;
          break;
        }
        fail_peek("expected `,` or `]`");
      }
    }
    ++depth_left_;
  }

  void parse_object(Json& out) {
    enter();
    ++i_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      ++depth_left_;
      return;
    }
    for (;;) {
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != '"') fail_peek("key must be a string");
      ++i_;
      // The key goes into the map before its value is read, so a repeat fails at the key itself
      // and the value can be built in its slot. In {"a":1,"a":2} the error is at column 10, just
      // after the second key.
      auto [member, added] = members.try_emplace(parse_string());
      if (!added) fail("duplicate field `" + member->first + "`");
      skip_ws();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != ':') fail_peek("expected `:`");
      ++i_;
      skip_ws();
      parse_value(member->second);  // map nodes keep their address
      skip_ws();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') fail_peek("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++i_;
        break;
      }
      fail_peek("expected `,` or `}`");
    }
    ++depth_left_;
  }

  // Checks one value as parse_value does, keeping nothing of it.
  void skip_value() {
    // Must accept and refuse the same syntax as parse_array and parse_object, so a change to the
    // grammar or messages there belongs here as well.
    if (at_end()) fail_peek("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      ++i_;
      scan_string(nullptr);
      return;
    }
    if (c != '[' && c != '{') {
      // Scalars go through parse_value, so a broken literal or a number out of range fails even in
      // a skipped value.
      Json scalar;
      parse_value(scalar);
      return;
    }
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    enter();
    ++i_;
    skip_ws();
    if (!at_end() && peek() == close) {
      ++i_;
      ++depth_left_;
      return;
    }
    for (;;) {
      if (object) {
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != '"') fail_peek("key must be a string");
        ++i_;
        scan_string(nullptr);
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != ':') fail_peek("expected `:`");
        ++i_;
        skip_ws();
      }
      skip_value();
      skip_ws();
      if (at_end()) fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == close) fail_peek("trailing comma");
        continue;
      }
      if (peek() == close) {
        ++i_;
        break;
      }
      fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    ++depth_left_;
  }
};

JsonCursor::JsonCursor(std::string_view text, size_t start) : p_(std::make_unique<JsonParser>(text, start)) {}
JsonCursor::~JsonCursor() = default;
// A cursor that was moved from has a null p_ and can only be destroyed.
JsonCursor::JsonCursor(JsonCursor&&) noexcept = default;

std::string_view JsonCursor::text() const { return p_->text_; }
size_t JsonCursor::offset() const { return p_->i_; }

// Judges by the first byte alone and consumes nothing but white space. A cut-off word such as nul
// is still answered as null; the error comes when the word is read.
JsonCursor::Kind JsonCursor::peek() {
  p_->skip_ws();
  if (p_->at_end()) p_->fail_peek("EOF while parsing a value");
  switch (p_->peek()) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (p_->peek() == '-' || (p_->peek() >= '0' && p_->peek() <= '9')) return Kind::number;
      p_->fail_peek("expected value");
  }
}

bool JsonCursor::take_null() {
  if (peek() != Kind::null) return false;
  p_->parse_ident("null");
  return true;
}

void JsonCursor::fail(const std::string& message) { p_->fail(message); }
void JsonCursor::fail_at(size_t offset, const std::string& message) { p_->fail_at(offset, message); }

// The place depends on the kind: an array or object is reported at its opening bracket, a scalar
// just past its end, since it is parsed to be quoted in the message. A malformed scalar therefore
// fails with its own syntax error instead.
void JsonCursor::fail_type(std::string_view what) {
  const Kind kind = peek();
  if (kind == Kind::array || kind == Kind::object) {
    fail(fmt::format("invalid type: {}, expected {}", kind == Kind::array ? "sequence" : "map", what));
  }
  Json scalar;
  p_->parse_value(scalar);
  fail(fmt::format("invalid type: {}, expected {}", json_unexpected(scalar), what));
}

std::string JsonCursor::string(std::string_view what) {
  if (peek() != Kind::string) fail_type(what);
  ++p_->i_;
  return p_->parse_string();
}

std::string_view JsonCursor::string_in_place(std::string& copy, std::string_view what) {
  if (peek() != Kind::string) fail_type(what);
  // scan_string checks the string and stops past the closing quote: for "ab" at the start of the
  // text, start is 1 and i_ becomes 4, so the raw length is 4 - 1 - 1 = 2. A backslash in the raw
  // bytes sends the position back to start for a second, decoding pass. The view returned then
  // points into copy, and holds only as long as copy is unchanged.
  const size_t start = ++p_->i_;
  p_->scan_string(nullptr);
  const std::string_view raw = p_->text_.substr(start, p_->i_ - 1 - start);
  if (raw.find('\\') == std::string_view::npos) return raw;
  p_->i_ = start;
  copy = p_->parse_string();
  return copy;
}

uint64_t JsonCursor::u64() {
  if (peek() != Kind::number) fail_type("u64");
  Json v;
  p_->parse_value(v);
  // The parser stores integers without a minus sign as unsigned, so this is the normal way out. -5
  // arrives as a signed integer and fails as an invalid value; 3.0, or an integer too large for 64
  // bits, arrives as a double and fails as an invalid type.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) fail(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
  fail(fmt::format("invalid type: {}, expected u64", json_unexpected(v)));
}

bool JsonCursor::boolean() {
  if (peek() != Kind::boolean) fail_type("a boolean");
  Json v;
  p_->parse_value(v);
  return v.get<bool>();
}

void JsonCursor::begin_object(std::string_view what) {
  if (peek() != Kind::object) fail_type(what);
  // enter runs while i_ is still on the bracket, so a nesting error points at it. The level it
  // takes is given back by next_member at the closing brace, which is why an object has to be read
  // until next_key answers false.
  p_->enter();
  ++p_->i_;
  closers_ += 'O';
}

void JsonCursor::begin_array(std::string_view what) {
  if (peek() != Kind::array) fail_type(what);
  p_->enter();
  ++p_->i_;
  closers_ += 'A';
}

// Moves past the separator before the next member of the innermost open container, or past its
// closing bracket (answering false and closing it).
bool JsonCursor::next_member(char close) {
  JsonParser& p = *p_;
  const bool object = close == '}';
  // A container of the kind that close names must be the innermost open one, as back() is read
  // without a check. In [1,2] the first call finds the mark A and wants no comma, the second finds
  // a and steps over the comma, and the third meets the bracket and pops the mark.
  const bool first = closers_.back() == (object ? 'O' : 'A');
  p.skip_ws();
  if (p.at_end()) p.fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
  if (p.peek() == close) {
    ++p.i_;
    closers_.pop_back();
    ++p.depth_left_;
    return false;
  }
  if (!first) {
    if (p.peek() != ',') p.fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
    ++p.i_;
    p.skip_ws();
    // The comma is consumed by now, so a closing bracket here follows a comma with no member
    // between them.
    if (!p.at_end() && p.peek() == close) p.fail_peek("trailing comma");
  }
  closers_.back() = object ? 'o' : 'a';
  return true;
}

// Leaves the cursor at the member's value, which the caller must read or skip before the next
// call; otherwise that value stands where a comma or the closing brace is expected. key is
// overwritten each time, and when the answer is false it keeps its old text.
bool JsonCursor::next_key(std::string& key) {
  if (!next_member('}')) return false;
  JsonParser& p = *p_;
  if (p.at_end()) p.fail("EOF while parsing an object");
  if (p.peek() != '"') p.fail_peek("key must be a string");
  ++p.i_;
  key.clear();
  p.scan_string(&key);
  p.skip_ws();
  if (p.at_end()) p.fail("EOF while parsing an object");
  if (p.peek() != ':') p.fail_peek("expected `:`");
  ++p.i_;
  p.skip_ws();
  return true;
}

bool JsonCursor::next_element() {
  return next_member(']');
}

// Containers already open through the cursor count towards the depth limit of this value, because
// both use the same counter.
Json JsonCursor::value() {
  p_->skip_ws();
  Json out;
  p_->parse_value(out);
  return out;
}

void JsonCursor::skip() {
  p_->skip_ws();
  p_->skip_value();
}

// Together with offset() after a skip(), this bounds the raw text of one value without the white
// space before it.
size_t JsonCursor::value_start() {
  p_->skip_ws();
  return p_->i_;
}

void JsonCursor::finish() {
  p_->skip_ws();
  if (!p_->at_end()) p_->fail_peek("trailing characters");
}

// Both forms hand read_field an index into fields, and each call must consume exactly one value,
// or the next separator check fails. Fields arrive in text order in the object form, so read_field
// cannot count on an earlier one having been read.
void read_json_record(JsonCursor& c, std::string_view name, std::span<const std::string_view> fields,
                      uint64_t required, size_t array_min, const std::function<void(size_t)>& read_field) {
  const JsonCursor::Kind kind = c.peek();
  if (kind == JsonCursor::Kind::array) {
    c.begin_array(name);
    size_t count = 0;
    while (c.next_element()) {
      // Tested before the call, so read_field gets no index past the list.
      if (count == fields.size()) c.fail("trailing characters");
      read_field(count++);
    }
    // The array form does not consult required; array_min alone decides. With three fields and an
    // array_min of 2, one element fails as invalid length 1, and the message still names all 3
    // elements.
    if (count < array_min) {
      c.fail(fmt::format("invalid length {}, expected {} with {} element{}", count, name, fields.size(),
                         fields.size() == 1 ? "" : "s"));
    }
    return;
  }
  if (kind != JsonCursor::Kind::object) c.fail_type(name);
  c.begin_object(name);
  uint64_t seen = 0;
  std::string key;
  while (c.next_key(key)) {
    size_t k = 0;
    while (k < fields.size() && fields[k] != key) ++k;
    if (k == fields.size()) {
      c.skip();
      continue;
    }
    // Each field owns one bit of a 64-bit mask, so a record can list at most 64 fields. The test
    // comes before read_field, so a repeat cannot overwrite what the first occurrence stored.
    if (seen & (uint64_t{1} << k)) c.fail(fmt::format("duplicate field `{}`", key));
    seen |= uint64_t{1} << k;
    read_field(k);
  }
  // With required 0b101 and seen 0b001, bit 0 is met, bit 1 is not asked for, and the field at
  // index 2 is reported. The closing brace is read by then, so the error's place is just after the
  // object.
  for (size_t k = 0; k < fields.size(); ++k) {
    if ((required & (uint64_t{1} << k)) && !(seen & (uint64_t{1} << k))) {
      c.fail(fmt::format("missing field `{}`", fields[k]));
    }
  }
}

// read_item must consume exactly one value per call, as next_element then looks for a comma or the
// closing bracket. It is not called for an empty array.
void read_json_array(JsonCursor& c, std::string_view what, const std::function<void()>& read_item) {
  c.begin_array(what);
  while (c.next_element()) read_item();
}

JsonDocument JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  // The text is stored first and parsed from there, because span_of parses text_ again later and
  // has to walk the same bytes that the tree came from.
  doc.text_ = text;
  JsonParser(doc.text_).parse_document(doc.root_);
  return doc;
}

JsonDocument JsonDocument::of_value(Json value) {
  JsonDocument doc;
  doc.root_ = std::move(value);
  // There is no text to walk, so span_of answers nothing and fail_at and fail_after throw the bare
  // message.
  doc.placeless_ = true;  // every value reads as placeless
  return doc;
}

Json parse_json_strict(std::string_view text, int max_depth) {
  Json root;
  JsonParser(text, 0, max_depth).parse_document(root);
  return root;
}

std::optional<Json> try_parse_json(std::string_view text) {
  // Only Error becomes an empty result; other exceptions, such as a failed allocation, pass
  // through.
  try {
    return parse_json_strict(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// What follows the value is neither read nor checked. For {"a":1} x the end is 7, just past the
// brace, with the space not counted. end may be null, and it is left untouched when parsing fails.
Json parse_json_prefix(std::string_view text, size_t* end) {
  Json root;
  size_t used = JsonParser(text).parse_prefix(root);
  if (end) *end = used;
  return root;
}

// value must be the node inside this document, not a copy, or no path is found and the result is
// empty. It searches the tree and then parses the text up to the end of the value, a cost meant
// for reporting errors and not for normal reads.
std::optional<JsonDocument::Span> JsonDocument::span_of(const Json& value) const {
  if (placeless_) return std::nullopt;
  std::vector<PathStep> path;
  if (!path_to(root_, &value, path)) return std::nullopt;
  return JsonParser(text_).locate(path);
}

// Follows the same places as the cursor: an array or object is reported where it starts, a scalar
// where it ends. In {"a": 5} the 5 gives column 7; in {"a": [1]} the array gives column 6.
void JsonDocument::fail_at(const Json& value, const std::string& message) const {
  auto span = span_of(value);
  if (!span) throw Error(message);
  throw Error(position_text(message, position_in(text_, value.is_structured() ? span->start : span->end)));
}

// Uses the end for containers too, for faults known only once the whole value is read, such as a
// missing field. In {"a": [1]} the array gives column 9.
void JsonDocument::fail_after(const Json& value, const std::string& message) const {
  auto span = span_of(value);
  if (!span) throw Error(message);
  throw Error(position_text(message, position_in(text_, span->end)));
}

std::string json_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      // A whole double can format without a point, so 5 becomes 5.0 and is not mistaken for an
      // integer in the message. The n in the set leaves inf and nan as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    // Going through dump puts the quotes around the text and escapes it, so a newline in the value
    // does not break the message.
    case Json::value_t::string: return "string " + Json(value.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The wording depends on how many names there are: two give expected a or b, three or more give
// expected one of a, b, c, each name in backquotes and in the order of the list.
std::string unknown_variant_text(std::string_view variant, const std::vector<std::string_view>& expected) {
  std::string text = fmt::format("unknown variant `{}`, ", variant);
  if (expected.empty()) return text + "there are no variants";
  if (expected.size() == 1) return text + fmt::format("expected `{}`", expected[0]);
  if (expected.size() == 2) return text + fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  text += "expected one of ";
  for (size_t k = 0; k < expected.size(); ++k) text += fmt::format("{}`{}`", k ? ", " : "", expected[k]);
  return text;
}

void json_invalid_type(const JsonDocument& doc, const Json& value, std::string_view what) {
  doc.fail_at(value, fmt::format("invalid type: {}, expected {}", json_unexpected(value), what));
}

std::string json_string(const JsonDocument& doc, const Json& value) {
  if (!value.is_string()) json_invalid_type(doc, value, "a string");
  return value.get<std::string>();
}

uint64_t json_u64(const JsonDocument& doc, const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // Values built in memory hold small numbers signed.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  // Only negative integers are left here, because the library also counts unsigned numbers as
  // integers and those returned above.
  if (value.is_number_integer()) {
    doc.fail_at(value, fmt::format("invalid value: integer `{}`, expected u64", value.get<int64_t>()));
  }
  json_invalid_type(doc, value, "u64");
}

int64_t json_i64(const JsonDocument& doc, const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    // Non-negative integers from the parser are unsigned, so they are held against the signed
    // maximum before the cast: 9223372036854775807 passes, and one more fails as an invalid value.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
    doc.fail_at(value, fmt::format("invalid value: integer `{}`, expected i64", v));
  }
  json_invalid_type(doc, value, "i64");
}

double json_f64(const JsonDocument& doc, const Json& value) {
  // Integers are accepted as well and converted, so one beyond 2^53 may lose its last digits.
  if (value.is_number()) return value.get<double>();
  json_invalid_type(doc, value, "f64");
}

bool json_bool(const JsonDocument& doc, const Json& value) {
  if (!value.is_boolean()) json_invalid_type(doc, value, "a boolean");
  return value.get<bool>();
}

// Returns the index into variants, so the order of that list is part of the contract with the
// caller.
size_t json_variant(const JsonDocument& doc, const Json& value, const std::vector<std::string_view>& variants,
                    std::string_view what) {
  auto index_of = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t k = 0; k < variants.size(); ++k)
      if (variants[k] == name) return k;
    return std::nullopt;
  };
  // A unit variant is a string, or a one-member map of the variant's name to null.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // An unknown name in the map form is reported at the null, just past it, not at the start of
    // the map. A map with more members, or with a value other than null, falls to the type error
    // below.
    const std::string& name = value.begin().key();
    if (auto k = index_of(name)) return *k;
    doc.fail_at(value.begin().value(), unknown_variant_text(name, variants));
  }
  if (!value.is_string()) json_invalid_type(doc, value, what);
  const auto& name = value.get_ref<const std::string&>();
  if (auto k = index_of(name)) return *k;
  doc.fail_at(value, unknown_variant_text(name, variants));
}

JsonRecord::JsonRecord(const JsonDocument& doc, const Json& value, std::string name,
                       std::vector<std::string_view> fields)
    : doc_(doc), value_(value), name_(std::move(name)), fields_(std::move(fields)) {
  // Keys of an object that are not in fields_ are accepted here and simply not looked up.
  if (value_.is_object()) return;
  if (value_.is_array()) {
    if (value_.size() > fields_.size()) {
      doc_.fail_after(value_, fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
    }
    // A short array leaves off trailing fields: optional ones read as absent, a required one
    // fails when it is asked for.
    return;
  }
  json_invalid_type(doc_, value_, name_);
}

const Json* JsonRecord::find(std::string_view field) const {
  if (value_.is_object()) {
    auto it = value_.find(std::string(field));
    return it == value_.end() ? nullptr : &*it;
  }
  // In the array form a field's place in fields_ is its place in the array. With the fields a, b,
  // c and the value [1,2], b gives 2 and c gives null, as does a name that is not listed.
  for (size_t k = 0; k < fields_.size() && k < value_.size(); ++k)
    if (fields_[k] == field) return &value_[k];
  return nullptr;
}

const Json& JsonRecord::require(std::string_view field) const {
  if (const Json* v = find(field)) return *v;
  // A short array is reported by its length, not by the absent field: [1,2] for three fields fails
  // as invalid length 2, with the place after the closing bracket.
  if (value_.is_array()) {
    doc_.fail_after(value_, fmt::format("invalid length {}, expected {} with {} element{}", value_.size(), name_,
                                        fields_.size(), fields_.size() == 1 ? "" : "s"));
  }
  doc_.fail_after(value_, fmt::format("missing field `{}`", field));
}

std::string JsonRecord::string(std::string_view field) const { return json_string(doc_, require(field)); }
uint64_t JsonRecord::u64(std::string_view field) const { return json_u64(doc_, require(field)); }
int64_t JsonRecord::i64(std::string_view field) const { return json_i64(doc_, require(field)); }
double JsonRecord::f64(std::string_view field) const { return json_f64(doc_, require(field)); }
bool JsonRecord::boolean(std::string_view field) const { return json_bool(doc_, require(field)); }

std::optional<std::string> JsonRecord::opt_string(std::string_view field) const {
  const Json* v = find(field);
  // An absent field and an explicit null read the same, but a value of another kind still fails;
  // the other opt_ reads do likewise.
  if (!v || v->is_null()) return std::nullopt;
  return json_string(doc_, *v);
}
std::optional<uint64_t> JsonRecord::opt_u64(std::string_view field) const {
  const Json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  return json_u64(doc_, *v);
}
std::optional<int64_t> JsonRecord::opt_i64(std::string_view field) const {
  const Json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  return json_i64(doc_, *v);
}
// The field itself is required, though its array may be empty. One item that is not a string fails
// the whole list, with the error placed at that item.
std::vector<std::string> JsonRecord::string_list(std::string_view field) const {
  const Json& v = require(field);
  if (!v.is_array()) json_invalid_type(doc_, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(json_string(doc_, item));
  return out;
}

bool JsonRecord::boolean_or(std::string_view field, bool fallback) const {
  const Json* v = find(field);
  // The fallback stands in for an absent field only: an explicit null goes to json_bool and fails,
  // unlike in opt_boolean.
  return v ? json_bool(doc_, *v) : fallback;
}

std::optional<bool> JsonRecord::opt_boolean(std::string_view field) const {
  const Json* v = find(field);
  if (!v || v->is_null()) return std::nullopt;
  return json_bool(doc_, *v);
}

}  // namespace qb
