// Records that name each field once. A record lists its members in order, each under its key:
//
//   struct Peer {
//     static constexpr std::string_view json_name = "struct Peer";
//     std::string id;
//     std::optional<std::string> note;
//     template <typename V> void fields(V&& v) { v("id", id); v("note", note, JsonField::trailing); }
//   };
//
// and read_json_fields / write_json_fields walk that list. The reader takes the object form (fields
// in any order, unknown keys skipped) or the array form (field values in list order), through
// read_json_record; the writer writes an object with the fields in list order. A member's value
// goes through JsonCodec<T>: text, whole numbers, booleans, optionals (null when empty), arrays,
// sets, maps by text key, and other records are built in; a module adds its own types by
// specialising JsonCodec.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/cursor.hpp"
#include "platform/json/writer.hpp"

namespace qb {

// What a field may leave out; the default is a field both forms must hold.
enum class JsonField : unsigned {
  required = 0,
  defaulted = 1,    // may be missing from the object form, keeping its default; the array form holds it
  trailing = 2,     // may be missing from either form: the array form may end before it
  omit_absent = 4,  // an empty optional is left out when written, rather than written as null
  path = 8,         // a file path: read as a "path string", written only if it is UTF-8
};
constexpr JsonField operator|(JsonField a, JsonField b) {
  return static_cast<JsonField>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(JsonField set, JsonField flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

template <typename T>
struct JsonCodec;

namespace json_fields_detail {
struct Probe {
  template <typename T>
  void operator()(std::string_view, T&, JsonField = JsonField::required) {}
};
}  // namespace json_fields_detail

template <typename R>
concept JsonRecordType = requires(R& r, json_fields_detail::Probe probe) {
  { R::json_name } -> std::convertible_to<std::string_view>;
  r.fields(probe);
};

template <JsonRecordType R>
R read_json_fields(JsonCursor& c);
template <JsonRecordType R>
void write_json_fields(JsonWriter& w, const R& record);

// A whole number that fits 32 bits ("invalid value: integer `{n}`, expected u32" past that).
uint32_t read_json_u32(JsonCursor& c);
// Fails "path contains invalid UTF-8 characters" unless `path` is UTF-8.
void check_path_text(std::string_view path);

template <>
struct JsonCodec<std::string> {
  static void read(JsonCursor& c, std::string& v) { v = c.string(); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};
template <>
struct JsonCodec<uint64_t> {
  static void read(JsonCursor& c, uint64_t& v) { v = c.u64(); }
  static void write(JsonWriter& w, uint64_t v) { w.u64(v); }
};
template <>
struct JsonCodec<uint32_t> {
  static void read(JsonCursor& c, uint32_t& v) { v = read_json_u32(c); }
  static void write(JsonWriter& w, uint32_t v) { w.u64(v); }
};
template <>
struct JsonCodec<bool> {
  static void read(JsonCursor& c, bool& v) { v = c.boolean(); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};
template <typename T>
struct JsonCodec<std::optional<T>> {
  static void read(JsonCursor& c, std::optional<T>& v) {
    if (c.take_null()) {
      v.reset();
    } else {
      JsonCodec<T>::read(c, v.emplace());
    }
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};
template <typename T>
struct JsonCodec<std::vector<T>> {
  static void read(JsonCursor& c, std::vector<T>& v) {
    read_json_array(c, "a sequence", [&] { JsonCodec<T>::read(c, v.emplace_back()); });
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};
// A set: repeats in the text are dropped, and it is written in its order.
template <typename T>
struct JsonCodec<std::set<T>> {
  static void read(JsonCursor& c, std::set<T>& v) {
    read_json_array(c, "a sequence", [&] {
      T item;
      JsonCodec<T>::read(c, item);
      v.insert(std::move(item));
    });
  }
  static void write(JsonWriter& w, const std::set<T>& v) {
    w.begin_array();
    for (const T& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};
// An object read as a map: a repeated key keeps its later value.
template <typename T>
struct JsonCodec<std::map<std::string, T>> {
  static void read(JsonCursor& c, std::map<std::string, T>& v) {
    c.begin_object("a map");
    std::string key;
    while (c.next_key(key)) {
      T item;
      JsonCodec<T>::read(c, item);
      v.insert_or_assign(key, std::move(item));
    }
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      JsonCodec<T>::write(w, item);
    }
    w.end_object();
  }
};
// A type that has a reader and a writer of its own, as a member of records:
//   template <> struct JsonCodec<Addr> : JsonCodecVia<read_addr, write_addr> {};
template <auto Read, auto Write>
struct JsonCodecVia {
  template <typename T>
  static void read(JsonCursor& c, T& v) {
    v = Read(c);
  }
  template <typename T>
  static void write(JsonWriter& w, const T& v) {
    Write(w, v);
  }
};

template <JsonRecordType R>
struct JsonCodec<R> {
  static void read(JsonCursor& c, R& v) { v = read_json_fields<R>(c); }
  static void write(JsonWriter& w, const R& v) { write_json_fields(w, v); }
};

namespace json_fields_detail {

// A record's keys in order, which of them the object form needs, and how short its array form may be.
struct Shape {
  std::vector<std::string_view> names;
  uint64_t required = 0;
  size_t array_min = 0;
};

struct ShapeBuilder {
  Shape& shape;
  template <typename T>
  void operator()(std::string_view key, T&, JsonField how = JsonField::required) {
    const size_t k = shape.names.size();
    shape.names.push_back(key);
    if (!has(how, JsonField::defaulted) && !has(how, JsonField::trailing)) shape.required |= uint64_t{1} << k;
    if (!has(how, JsonField::trailing)) shape.array_min = k + 1;
  }
};

struct FieldReader {
  JsonCursor& c;
  size_t wanted;
  size_t k = 0;
  template <typename T>
  void operator()(std::string_view, T& member, JsonField how = JsonField::required) {
    if (k++ != wanted) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (has(how, JsonField::path)) {
        member = c.string("path string");
        return;
      }
    }
    JsonCodec<T>::read(c, member);
  }
};

struct FieldWriter {
  JsonWriter& w;
  template <typename T>
  void operator()(std::string_view key, const T& member, JsonField how = JsonField::required) {
    if constexpr (requires { member.has_value(); }) {
      if (has(how, JsonField::omit_absent) && !member.has_value()) return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (has(how, JsonField::path)) check_path_text(member);
    }
    w.key(key);
    JsonCodec<T>::write(w, member);
  }
};

// Worked out once per record type; the keys are the literals fields() names.
template <typename R>
const Shape& shape_of() {
  static const Shape shape = [] {
    Shape out;
    R probe{};
    probe.fields(ShapeBuilder{out});
    return out;
  }();
  return shape;
}

}  // namespace json_fields_detail

template <JsonRecordType R>
R read_json_fields(JsonCursor& c) {
  const auto& shape = json_fields_detail::shape_of<R>();
  R record{};
  read_json_record(c, R::json_name, shape.names, shape.required, shape.array_min,
                   [&](size_t k) { record.fields(json_fields_detail::FieldReader{c, k}); });
  return record;
}

template <JsonRecordType R>
void write_json_fields(JsonWriter& w, const R& record) {
  w.begin_object();
  // fields() only reads here.
  const_cast<R&>(record).fields(json_fields_detail::FieldWriter{w});
  w.end_object();
}

// A whole text holding one value of T; only white space may follow it.
template <typename T>
T read_json_text(std::string_view text) {
  JsonCursor c(text);
  T value{};
  JsonCodec<T>::read(c, value);
  c.finish();
  return value;
}

// One value of T as JSON text.
template <typename T>
std::string json_text(const T& value, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  JsonCodec<T>::write(w, value);
  return out;
}

}  // namespace qb
