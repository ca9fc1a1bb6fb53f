// A JSON writer for records whose bytes matter (signed, compared, kept in files): keys in the
// order the caller gives them, compact or indented by two spaces ("{}" and "[]" when empty), and
// the escaping of every JSON text of the program: quotation mark, backslash and the characters
// below 0x20 (\b \t \n \f \r, the others \u00xx), everything else as its UTF-8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

enum class JsonLayout { compact, indented };

class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonLayout layout) : out_(out), indented_(layout == JsonLayout::indented) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member of the open object.
  void key(std::string_view name);

  // Throws Error for text that is not UTF-8: it could not be read back.
  void string(std::string_view text);
  // A text from outside (stored by an older version, typed, sent by a peer), written as
  // dump_json writes one: each ill-formed byte sequence becomes U+FFFD (utf8_lossy), so one bad
  // text never fails a whole reply. For replies written without building a value first.
  void text(std::string_view text);
  void u64(uint64_t value);
  void i64(int64_t value);
  void boolean(bool value);
  void null();
  // A value already written as JSON text (compact), placed as it stands.
  void raw(std::string_view json);

  // Shorthands for a member.
  void field(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void new_line();

  std::string& out_;
  bool indented_;
  std::string open_;    // per open container: 'e' while empty, 'f' once it has a member
  bool after_key_ = false;
};

// `text` as a JSON string with the escaping above, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qb
