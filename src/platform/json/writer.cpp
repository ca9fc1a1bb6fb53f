#include "platform/json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb {

namespace {

// `text` as a JSON string, its first `plain` bytes known to need no escape and the rest known to
// be UTF-8.
void append_utf8_json_string(std::string& out, std::string_view text, size_t plain) {
  out += '"';
  out.append(text.substr(0, plain));
  for (size_t k = plain; k < text.size(); ++k) {
    k += json_plain_prefix(text.substr(k));
    if (k == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;  // UTF-8 beyond ASCII goes as it is
    out.append(text.substr(plain, k - plain));
    plain = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

// Nearly every text written (keys, ids, times, words, most titles) is ASCII with nothing to
// escape: it goes out in one piece, followed by `after`, after one scan, which also shows it is
// UTF-8. Otherwise nothing is written, and `plain` is the length of its plain start.
bool append_plain_json_string(std::string& out, std::string_view text, size_t& plain, std::string_view after = {}) {
  plain = json_plain_prefix(text);
  if (plain != text.size()) return false;
  const size_t at = out.size();
  out.resize(at + text.size() + 2 + after.size());
  char* p = out.data() + at;
  *p++ = '"';
  p = std::copy(text.begin(), text.end(), p);
  *p++ = '"';
  std::copy(after.begin(), after.end(), p);
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  size_t plain;
  if (append_plain_json_string(out, text, plain)) return;
  if (!is_utf8(text.substr(plain))) throw Error("a text to write is not UTF-8");
  append_utf8_json_string(out, text, plain);
}

void JsonWriter::new_line() {
  out_ += '\n';
  out_.append(open_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == 'f') out_ += ',';
  open_.back() = 'f';
  if (indented_) new_line();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  const std::string_view colon = indented_ ? ": " : ":";
  size_t plain;
  if (!append_plain_json_string(out_, name, plain, colon)) {
    append_json_string(out_, name);
    out_.append(colon);
  }
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  open_ += 'e';
}

void JsonWriter::close(char bracket) {
  const bool had_members = open_.back() == 'f';
  open_.pop_back();
  if (had_members && indented_) new_line();
  out_ += bracket;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::text(std::string_view text) {
  before_value();
  size_t plain;
  if (append_plain_json_string(out_, text, plain)) return;
  if (is_utf8(text.substr(plain))) append_utf8_json_string(out_, text, plain);
  else append_utf8_json_string(out_, utf8_lossy(text), 0);
}

void JsonWriter::i64(int64_t value) {
  before_value();
  char digits[20];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void JsonWriter::u64(uint64_t value) {
  before_value();
  char digits[20];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

}  // namespace qb
