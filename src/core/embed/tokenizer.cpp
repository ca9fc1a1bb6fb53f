/*
 * Turns text into the token ids, type ids and attention masks a model takes. A Tokenizer is filled
 * either from JSON or from the binary form that tables() writes, and both routes must leave the
 * same fields set. Encoding then runs in one direction: pieces() cuts out the added tokens,
 * normalize_words() cleans and splits the text between them, word_pieces() looks the words up in
 * the vocabulary, and assemble() lays the ids into a template. The encode methods truncate before
 * assembling and pad last, so special tokens are never cut. Encoding methods are const and change
 * no tokenizer state.
 */
#include "core/embed/tokenizer.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>

#include "platform/error.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/dump.hpp"

namespace qb::core::embed {

namespace {

using nlohmann::json;

// Tab, newline and carriage return are excepted so that normalize_words() can turn them into
// spaces instead of dropping them. Unassigned and private-use code points count as control
// characters here, so clean-up removes them too.
bool is_control(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

// The ASCII range tab to carriage return includes vertical tab and form feed, which is_control()
// also claims. The caller's order of tests decides which applies.
bool is_whitespace(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

// In ASCII every printable symbol counts, including $, + and ^, which Unicode classes as symbols
// and not as punctuation. Beyond ASCII only the punctuation categories count, so a currency sign
// such as the euro stays inside its word.
bool is_punctuation(UChar32 c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (u_charType(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// CJK ideographs (the unified ideograph blocks and their extensions, and the compatibility
// ideographs); other Asian scripts are written with spaces or are split by word pieces.
bool is_chinese(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Appends nothing when the code point cannot be encoded; four bytes are enough for any valid one.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t i = 0;
  UBool error = false;
  U8_APPEND(buf, i, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(i));
}

// ICU owns the returned instance, so it must not be deleted. The static is set once, on first use;
// if that throws, the next call tries again.
const UNormalizer2* nfd() {
  static const UNormalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) fail("unicode normaliser unavailable: {}", u_errorName(status));
    return n;
  }();
  return instance;
}

// Canonical decomposition of a run of code points.
std::vector<UChar32> decompose(const std::vector<UChar32>& cps) {
  // ICU normalises UTF-16, so code points above U+FFFF become surrogate pairs, and two units per
  // code point is the upper bound to reserve.
  std::vector<UChar> src;
  src.reserve(cps.size() * 2);
  for (UChar32 c : cps) {
    if (c <= 0xFFFF) {
      src.push_back(static_cast<UChar>(c));
    } else {
      src.push_back(U16_LEAD(c));
      src.push_back(U16_TRAIL(c));
    }
  }
  // A first guess at the size. If it is too small, ICU reports the length it needs, and the second
  // call runs with exactly that much room.
  std::vector<UChar> dst(src.size() * 4 + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = unorm2_normalize(nfd(), src.data(), static_cast<int32_t>(src.size()), dst.data(),
                                 static_cast<int32_t>(dst.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(len));
    // ICU functions return at once when the status passed in already holds an error, so it must be
    // reset before the retry.
    status = U_ZERO_ERROR;
    len = unorm2_normalize(nfd(), src.data(), static_cast<int32_t>(src.size()), dst.data(), len, &status);
  }
  if (U_FAILURE(status)) fail("unicode normalisation failed: {}", u_errorName(status));
  std::vector<UChar32> out;
  out.reserve(static_cast<std::size_t>(len));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // Advances i by one unit, or by two for a surrogate pair, which is why the loop header has no
    // increment.
    U16_NEXT(dst.data(), i, len, c);
    out.push_back(c);
  }
  return out;
}

// Accepts only unsigned integers of at most 32 bits: -1, 1.0 and 4294967296 all fail instead of
// being converted.
std::uint32_t json_id(const json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) fail("invalid token id {}", dump_json(v));
  return v.get<std::uint32_t>();
}

// The table keeps only the low bits of the hash, so the last step folds higher bits into them.
// tables() stores slots placed by this function; after a change here, find() would probe the wrong
// places in tables written earlier.
std::uint64_t hash_text(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 29);
}

}  // namespace

// Sizes the table for n entries at no more than half full. For 32768 the slot count doubles from
// 16 to 65536, so that many tokens can be added without a rehash. The text buffer's eight bytes
// per token are only an estimate.
void Tokenizer::Vocab::reserve(std::size_t n) {
  entries_.reserve(n);
  text_.reserve(n * 8);
  std::size_t slots = 16;
  while (slots < n * 2) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

// Rebuilds only the slots; entries and their text stay where they are. The slot count must be a
// power of two because slots - 1 serves as the mask, and it must exceed the number of entries or
// the probe would find no empty slot.
void Tokenizer::Vocab::rehash(std::size_t slots) {
  slots_.assign(slots, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    std::size_t at = hash_text(std::string_view(text_).substr(e.offset, e.length)) & (slots - 1);
    while (slots_[at] != 0) at = (at + 1) & (slots - 1);
    // Stored as index + 1 so that 0 can mean empty.
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

void Tokenizer::Vocab::add(std::string_view token, std::uint32_t id) {
  // Grows before probing, since a rehash would invalidate the position found. With 16 slots and 8
  // entries, (8 + 1) * 2 = 18 exceeds 16, so the table goes to 32 first. This also gives an empty
  // table its first 16 slots.
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash_text(token) & mask;
  while (slots_[at] != 0) {
    Entry& e = entries_[slots_[at] - 1];
    if (std::string_view(text_).substr(e.offset, e.length) == token) {
      e.id = id;  // a repeated key keeps its last value
      return;
    }
    at = (at + 1) & mask;
  }
  // The offset is the buffer's size before the token is appended, so the entry has to be recorded
  // before the text grows.
  entries_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(token.size()), id});
  text_.append(token);
  slots_[at] = static_cast<std::uint32_t>(entries_.size());
}

// Probes in the same sequence as add() and stops at the first empty slot. That relies on entries
// never being removed, as a hole would hide the tokens placed after it.
std::optional<std::uint32_t> Tokenizer::Vocab::find(std::string_view token) const {
  // Without slots the mask below would wrap round to the largest value and the probe would read
  // outside the table.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash_text(token) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const Entry& e = entries_[slots_[at] - 1];
    if (e.length == token.size() && std::string_view(text_).substr(e.offset, e.length) == token) return e.id;
  }
  return std::nullopt;
}

// Works in two stages: a streaming pass that fills the vocabulary and keeps the remaining members
// as a tree, then a walk over that tree which checks each component and copies its settings. A
// component of an unsupported type is an error, because ignoring it would yield different ids.
Tokenizer Tokenizer::from_json(std::string_view text) {
  Tokenizer t;
  t.vocab_.reserve(32768);
  // The vocabulary (model.vocab, some 30,000 entries) goes straight into the table as it is
  // read; the rest of the file is small and is kept as a tree.
  json j = json::object();
  {
    JsonCursor c(text);
    // Reads the members of the open object into `into`, a repeated one failing; the member named
    // `inner`, when it is an object, is read by `read_inner` instead.
    auto read_members = [&](json& into, std::string_view inner, const std::function<void(json&)>& read_inner) {
      for (std::string key; c.next_key(key);) {
        if (into.contains(key)) c.fail(fmt::format("duplicate field `{}`", key));
        json& member = into[key];
        if (key == inner && c.peek() == JsonCursor::Kind::object) read_inner(member);
        else member = c.value();
      }
    };
    // Set only when the vocabulary was read as an object. A list or a number lands in the tree as
    // an ordinary value, and the check after the parse rejects it.
    bool vocab_seen = false;
    c.begin_object("a tokenizer file");
    read_members(j, "model", [&](json& model) {
      model = json::object();
      c.begin_object("a tokenizer model");
      read_members(model, "vocab", [&](json& vocab) {
        vocab = json::object();  // present; its entries live in the table
        vocab_seen = true;
        c.begin_object("the WordPiece vocabulary");
        for (std::string token; c.next_key(token);) {
          // Noted before the value is read, so that the error can point at the value and not past
          // it.
          const std::size_t at = c.value_start();
          const json id = c.value();
          if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX)
            c.fail_at(at, fmt::format("invalid token id {} for {}", dump_json(id), token));
          t.vocab_.add(token, id.get<std::uint32_t>());  // a repeated token keeps its last id
        }
      });
    });
    c.finish();
    if (!vocab_seen && j.contains("model") && j["model"].is_object() && j["model"].contains("vocab"))
      fail("the WordPiece vocabulary is not a map");
  }
  try {
    const json& model = j.at("model");
    if (model.at("type").get<std::string>() != "WordPiece")
      fail("unsupported tokenizer model {}", model.at("type").get<std::string>());
    // Throws when the member is absent; the empty object left by the streaming pass is enough to
    // satisfy it.
    model.at("vocab");
    const std::string unk = model.at("unk_token").get<std::string>();
    // The id is resolved once here because word_pieces() falls back on it without a further
    // lookup.
    auto unk_id = t.vocab_.find(unk);
    if (!unk_id) fail("WordPiece error: missing [UNK] token from the vocabulary");
    t.unk_id_ = *unk_id;
    if (model.contains("continuing_subword_prefix")) t.prefix_ = model.at("continuing_subword_prefix").get<std::string>();
    if (model.contains("max_input_chars_per_word")) t.max_chars_ = model.at("max_input_chars_per_word").get<std::size_t>();

    if (j.contains("added_tokens")) {
      for (const json& a : j.at("added_tokens")) {
        std::string content = a.at("content").get<std::string>();
        // An empty text would match at every position in pieces() without moving forward, and the
        // loop there would never end.
        if (content.empty()) continue;
        t.added_.emplace_back(content, json_id(a.at("id")));
      }
    }
    // Longest first, so that a token that starts another is matched only when the longer fails.
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

    const json& norm = j.value("normalizer", json());
    if (norm.is_null()) {
      // The individual flags keep their defaults, but normalize_words() tests has_normalizer_
      // beside each of them, so none takes effect.
      t.has_normalizer_ = false;
    } else {
      if (norm.at("type").get<std::string>() != "BertNormalizer")
        fail("unsupported normalizer {}", norm.at("type").get<std::string>());
      t.clean_text_ = norm.value("clean_text", true);
      t.chinese_chars_ = norm.value("handle_chinese_chars", true);
      t.lowercase_ = norm.value("lowercase", true);
      const json& strip = norm.value("strip_accents", json());
      // When the setting is null or absent, accent stripping follows lowercase: a lowercasing
      // tokenizer strips accents and a cased one keeps them.
      t.strip_accents_ = strip.is_null() ? t.lowercase_ : strip.get<bool>();
    }
    const json& pre = j.value("pre_tokenizer", json());
    if (pre.is_null() || pre.at("type").get<std::string>() != "BertPreTokenizer")
      fail("unsupported pre-tokenizer {}", pre.is_null() ? std::string("null") : pre.at("type").get<std::string>());

    const json& post = j.value("post_processor", json());
    if (!post.is_null()) {
      if (post.at("type").get<std::string>() != "TemplateProcessing")
        fail("unsupported post-processor {}", post.at("type").get<std::string>());
      // Turns a template into a flat list that assemble() can walk. A template of [CLS], A, [SEP]
      // gives three pieces, two of them special, so added_count() is 2 for it. Special tokens take
      // their ids from the post-processor's own table, not from the vocabulary.
      auto read_template = [&](const json& items) {
        std::vector<TemplatePiece> out;
        for (const json& item : items) {
          TemplatePiece p;
          if (item.contains("SpecialToken")) {
            const json& s = item.at("SpecialToken");
            const std::string name = s.at("id").get<std::string>();
            const json& ids = post.at("special_tokens").at(name).at("ids");
            if (ids.size() != 1) fail("special token {} must have one id", name);
            p.special = true;
            p.id = json_id(ids.at(0));
            p.type_id = s.at("type_id").get<std::uint32_t>();
          } else {
            const json& s = item.at("Sequence");
            const std::string which = s.at("id").get<std::string>();
            if (which != "A" && which != "B") fail("unknown template sequence {}", which);
            p.second = which == "B";
            p.type_id = s.at("type_id").get<std::uint32_t>();
          }
          out.push_back(p);
        }
        return out;
      };
      t.single_ = read_template(post.at("single"));
      t.pair_ = read_template(post.at("pair"));
    } else {
      // Without a post-processor no special tokens are added: a single text has type id 0, and a
      // pair is A with type id 0 followed by B with type id 1.
      t.single_ = {TemplatePiece{false, 0, false, 0}};
      t.pair_ = {TemplatePiece{false, 0, false, 0}, TemplatePiece{false, 0, true, 1}};
    }
  } catch (const json::exception& e) {
    // Missing members and wrong types surface as JSON library exceptions; they are converted so
    // that callers have one error type to handle.
    throw Error(e.what());
  }
  return t;
}

namespace {

// The pieces of Tokenizer::tables(): fixed-width numbers in this machine's order, texts and
// lists preceded by their length.
class TableWriter {
 public:
  explicit TableWriter(std::string& out) : out_(out) {}
  template <typename T>
  void number(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(std::string_view t) {
    number(static_cast<std::uint64_t>(t.size()));
    out_.append(t);
  }
  template <typename T>
  void list(const std::vector<T>& v) {
    // The elements are copied as raw memory, so a change to the layout of an element type changes
    // the format as well.
    static_assert(std::is_trivially_copyable_v<T>);
    number(static_cast<std::uint64_t>(v.size()));
    out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }

 private:
  std::string& out_;
};

// Consumes its input from the front, and each read must mirror the TableWriter call that produced
// the bytes. Lengths are checked against what remains before memory is allocated for them.
class TableReader {
 public:
  explicit TableReader(std::string_view in) : in_(in) {}
  template <typename T>
  T number() {
    T v;
    // Copied bytewise because a number may start at any offset, aligned or not.
    std::memcpy(&v, take(sizeof v).data(), sizeof v);
    return v;
  }
  std::string text() { return std::string(take(count(1))); }
  template <typename T>
  std::vector<T> list() {
    const std::size_t n = count(sizeof(T));
    std::vector<T> v(n);
    if (n) std::memcpy(v.data(), take(n * sizeof(T)).data(), n * sizeof(T));
    return v;
  }
  bool flag() {
    const auto b = number<std::uint8_t>();
    if (b > 1) fail("the tokenizer tables are damaged");
    return b == 1;
  }
  bool done() const { return in_.empty(); }

 private:
  // A length that the remaining bytes can hold at `width` bytes each.
  std::size_t count(std::size_t width) {
    const auto n = number<std::uint64_t>();
    // Dividing avoids the overflow that multiplying a huge n by the width could cause. With 20
    // bytes left and a width of 4, a length of 5 passes and 6 fails.
    if (n > in_.size() / width) fail("the tokenizer tables are cut short");
    return static_cast<std::size_t>(n);
  }
  std::string_view take(std::size_t n) {
    if (n > in_.size()) fail("the tokenizer tables are cut short");
    std::string_view out = in_.substr(0, n);
    in_.remove_prefix(n);
    return out;
  }
  std::string_view in_;
};

}  // namespace

// The order of the writes is the format: from_tables() must read the same fields in the same order
// and widths. Slots are stored along with the entries, so loading needs no hashing.
std::string Tokenizer::tables() const {
  std::string out;
  TableWriter w(out);
  w.text(vocab_.text_);
  w.list(vocab_.entries_);
  w.list(vocab_.slots_);
  w.number(static_cast<std::uint64_t>(added_.size()));
  for (const auto& [text, id] : added_) {
    w.text(text);
    w.number(id);
  }
  w.number(unk_id_);
  w.text(prefix_);
  w.number(static_cast<std::uint64_t>(max_chars_));
  for (bool b : {clean_text_, chinese_chars_, strip_accents_, lowercase_, has_normalizer_})
    w.number(static_cast<std::uint8_t>(b));
  for (const auto* tpl : {&single_, &pair_}) {
    w.number(static_cast<std::uint64_t>(tpl->size()));
    for (const TemplatePiece& p : *tpl) {
      w.number(static_cast<std::uint8_t>(p.special));
      w.number(p.id);
      w.number(static_cast<std::uint8_t>(p.second));
      w.number(p.type_id);
    }
  }
  return out;
}

// Rebuilds a tokenizer without parsing, checking the vocabulary's indexes first because find()
// follows them without bounds checks of its own.
Tokenizer Tokenizer::from_tables(std::string_view bytes) {
  Tokenizer t;
  TableReader r(bytes);
  Vocab& v = t.vocab_;
  v.text_ = r.text();
  v.entries_ = r.list<Vocab::Entry>();
  v.slots_ = r.list<std::uint32_t>();
  // Lookups probe until an empty slot, so at least half the slots must be empty, and every
  // entry must lie inside the text.
  const std::size_t slots = v.slots_.size();
  if (slots < 16 || (slots & (slots - 1)) != 0 || v.entries_.size() * 2 > slots)
    fail("the tokenizer tables are damaged");
  // Comparing the length with the room after the offset avoids a sum of two 32-bit numbers that
  // could wrap.
  for (const auto& e : v.entries_)
    if (e.offset > v.text_.size() || e.length > v.text_.size() - e.offset) fail("the tokenizer tables are damaged");
  // Slots hold index + 1, so a value equal to the entry count is still valid and refers to the
  // last entry.
  for (std::uint32_t slot : v.slots_)
    if (slot > v.entries_.size()) fail("the tokenizer tables are damaged");
  const auto added = r.number<std::uint64_t>();
  // The loop also ends when the input runs out, so an oversized count stops there and is caught by
  // the comparison that follows.
  for (std::uint64_t i = 0; i < added && !r.done(); ++i) {
    std::string text = r.text();
    t.added_.emplace_back(std::move(text), r.number<std::uint32_t>());
  }
  if (t.added_.size() != added) fail("the tokenizer tables are cut short");
  t.unk_id_ = r.number<std::uint32_t>();
  t.prefix_ = r.text();
  t.max_chars_ = static_cast<std::size_t>(r.number<std::uint64_t>());
  for (bool* b : {&t.clean_text_, &t.chinese_chars_, &t.strip_accents_, &t.lowercase_, &t.has_normalizer_})
    *b = r.flag();
  for (auto* tpl : {&t.single_, &t.pair_}) {
    const auto n = r.number<std::uint64_t>();
    for (std::uint64_t i = 0; i < n && !r.done(); ++i) {
      TemplatePiece p;
      p.special = r.flag();
      p.id = r.number<std::uint32_t>();
      p.second = r.flag();
      p.type_id = r.number<std::uint32_t>();
      tpl->push_back(p);
    }
    if (tpl->size() != n) fail("the tokenizer tables are cut short");
  }
  // Leftover bytes mean that the writer and reader disagree about the layout, even though each
  // single read succeeded.
  if (!r.done()) fail("the tokenizer tables are damaged");
  return t;
}

// Establishes that max_length_ is at least the special tokens of the single template, which
// encode_batch() relies on for its subtraction. The pair template may have more of them and is
// checked in encode_pair_batch().
void Tokenizer::set_truncation(std::size_t max_length) {
  if (max_length < added_count(false))
    fail("truncation error: maximum length {} leaves no room beside {} special tokens", max_length, added_count(false));
  max_length_ = max_length;
}

void Tokenizer::set_batch_padding(std::uint32_t pad_id) { pad_id_ = pad_id; }

std::optional<std::uint32_t> Tokenizer::token_id(std::string_view token) const { return vocab_.find(token); }

std::size_t Tokenizer::added_count(bool pair) const {
  const auto& tpl = pair ? pair_ : single_;
  return static_cast<std::size_t>(std::count_if(tpl.begin(), tpl.end(), [](const TemplatePiece& p) { return p.special; }));
}

// Greedy longest match from the left. With "play" and "##ing" in the vocabulary, "playing" is
// tried whole, then shortened a character at a time until "play" hits; the rest is looked up as
// "##ing". `chars` counts code points, not bytes, and a word over the limit becomes one unknown
// token without any lookup.
void Tokenizer::word_pieces(std::string_view word, std::size_t chars, std::vector<std::uint32_t>& out) const {
  if (chars > max_chars_) {
    out.push_back(unk_id_);
    return;
  }
  // Remembers where this word's ids begin, since `out` already holds those of earlier words.
  const std::size_t mark = out.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (end > start) {
      candidate.clear();
      if (start > 0) candidate = prefix_;
      candidate.append(word.substr(start, end - start));
      if (auto id = vocab_.find(candidate)) {
        out.push_back(*id);
        found = true;
        break;
      }
      // Step back one whole UTF-8 character.
      do {
        --end;
      } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
    }
    // One part without a match makes the whole word unknown: the pieces already pushed for it are
    // dropped and a single unknown id takes their place.
    if (!found) {
      out.resize(mark);
      out.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

// Decodes, cleans, strips accents, lowercases and splits, in that order, appending the ids to
// `out`. The steps work on code points, so the word-length limit is counted in characters.
void Tokenizer::normalize_words(std::string_view text, std::vector<std::uint32_t>& out) const {
  // Decode; malformed UTF-8 becomes U+FFFD, which the clean-up removes.
  std::vector<UChar32> cps;
  cps.reserve(text.size() + 8);
  bool ascii = true;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) c = 0xFFFD;
    if (c >= 0x80) ascii = false;
    if (has_normalizer_ && clean_text_) {
      // Control characters go before whitespace is tested, so a vertical tab is removed and "a\vb"
      // becomes the one word "ab", while a tab becomes a space and separates words.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    // The comparison with 0x3400, the lowest ideograph in is_chinese(), spares most text the full
    // range test. The spaces around an ideograph make it a word of its own.
    if (has_normalizer_ && chinese_chars_ && c >= 0x3400 && is_chinese(c)) {
      cps.push_back(' ');
      cps.push_back(c);
      cps.push_back(' ');
      continue;
    }
    cps.push_back(c);
  }
  // ASCII has no decompositions, so the work is skipped for it. Otherwise U+00E9 becomes "e" and
  // U+0301, and the mark is dropped. Nothing is recomposed afterwards, so a Hangul syllable
  // remains split into its jamo.
  if (has_normalizer_ && strip_accents_ && !ascii) {
    std::vector<UChar32> d = decompose(cps);
    cps.clear();
    for (UChar32 c : d)
      if (u_charType(c) != U_NON_SPACING_MARK) cps.push_back(c);
  }
  std::vector<UChar32> lowered;
  if (has_normalizer_ && lowercase_) {
    lowered.reserve(cps.size());
    for (UChar32 c : cps) {
      if (c < 0x80) {
        lowered.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      } else if (c == 0x130) {  // the one letter whose lower case is two characters
        // Reached only when accents are kept, since stripping has already split this letter into
        // "I" and a dropped mark. u_tolower() returns a single code point and could not give both.
        lowered.push_back('i');
        lowered.push_back(0x307);
      } else {
        lowered.push_back(u_tolower(c));
      }
    }
    cps.swap(lowered);
  }
  // Split at whitespace (dropped) and punctuation (a word of its own).
  std::string word;
  std::size_t chars = 0;
  auto flush = [&] {
    // Runs of whitespace and adjacent punctuation cause flushes with nothing collected; these must
    // not reach word_pieces().
    if (!word.empty()) word_pieces(word, chars, out);
    word.clear();
    chars = 0;
  };
  for (UChar32 c : cps) {
    if (is_whitespace(c)) {
      flush();
    } else if (is_punctuation(c)) {
      // Ends the word before the mark, then emits the mark alone: "don't" becomes the three words
      // "don", "'" and "t".
      flush();
      append_utf8(word, c);
      chars = 1;
      flush();
    } else {
      append_utf8(word, c);
      ++chars;
    }
  }
  flush();
}

// Looks for added tokens in the raw text, so their case and punctuation must match exactly. In "Hi
// [SEP] you" the text before the token is normalised first, then the token's id is pushed
// directly, and the remainder starts a new segment.
std::vector<std::uint32_t> Tokenizer::pieces(std::string_view text) const {
  std::vector<std::uint32_t> out;
  std::size_t pos = 0, segment = 0;
  while (pos < text.size()) {
    const std::pair<std::string, std::uint32_t>* match = nullptr;
    if (!added_.empty()) {
      for (const auto& a : added_) {
        // added_ is sorted longest first, so the first hit is the longest one at this position.
        if (text.compare(pos, a.first.size(), a.first) == 0) {
          match = &a;
          break;
        }
      }
    }
    if (!match) {
      ++pos;
      continue;
    }
    normalize_words(text.substr(segment, pos - segment), out);
    out.push_back(match->second);
    pos += match->first.size();
    segment = pos;
  }
  normalize_words(text.substr(segment), out);
  return out;
}

// Walks the template once, keeping ids and type ids the same length. The mask is all ones here;
// pad() adds the zeros.
Encoding Tokenizer::assemble(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>* b) const {
  Encoding e;
  for (const TemplatePiece& p : b ? pair_ : single_) {
    if (p.special) {
      e.ids.push_back(p.id);
      e.type_ids.push_back(p.type_id);
    } else {
      const auto& seq = p.second ? *b : a;
      e.ids.insert(e.ids.end(), seq.begin(), seq.end());
      e.type_ids.insert(e.type_ids.end(), seq.size(), p.type_id);
    }
  }
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

// Without a pad id the encodings keep their different lengths. The three vectors of each encoding
// grow together, and the zero mask marks the added positions as padding.
void Tokenizer::pad(std::vector<Encoding>& batch) const {
  if (!pad_id_) return;
  std::size_t longest = 0;
  for (const Encoding& e : batch) longest = std::max(longest, e.ids.size());
  for (Encoding& e : batch) {
    const std::size_t missing = longest - e.ids.size();
    e.ids.insert(e.ids.end(), missing, *pad_id_);
    e.type_ids.insert(e.type_ids.end(), missing, 0);
    e.attention_mask.insert(e.attention_mask.end(), missing, 0);
  }
}

std::vector<Encoding> Tokenizer::encode_batch(std::span<const std::string> texts) const {
  std::vector<Encoding> batch;
  batch.reserve(texts.size());
  for (const std::string& text : texts) {
    std::vector<std::uint32_t> p = pieces(text);
    if (max_length_) {
      // Cannot wrap, because set_truncation() refused any smaller maximum. A maximum of 128 with 2
      // special tokens leaves 126 pieces.
      const std::size_t room = *max_length_ - added_count(false);
      if (p.size() > room) p.resize(room);
    }
    batch.push_back(assemble(p, nullptr));
  }
  pad(batch);
  return batch;
}

std::vector<Encoding> Tokenizer::encode_pair_batch(std::string_view first, std::span<const std::string> seconds) const {
  // The first text is tokenised once and copied for each pair, because truncation may shorten it
  // differently beside each second text.
  const std::vector<std::uint32_t> a_full = pieces(first);
  std::vector<Encoding> batch;
  batch.reserve(seconds.size());
  for (const std::string& second : seconds) {
    std::vector<std::uint32_t> a = a_full, b = pieces(second);
    if (max_length_) {
      if (*max_length_ < added_count(true))
        fail("truncation error: maximum length {} leaves no room beside {} special tokens", *max_length_,
             added_count(true));
      // With a budget of 9, lengths 20 and 3 become 6 and 3, as the shorter fits within half.
      // Lengths 8 and 8 become 4 and 5.
      const std::size_t budget = *max_length_ - added_count(true);
      if (a.size() + b.size() > budget) {
        // The longer of the two loses pieces first (the second counts as longer on a tie); when
        // both are long, the first keeps half the budget and the second the rest.
        auto& longer = a.size() > b.size() ? a : b;
        auto& shorter = a.size() > b.size() ? b : a;
        const std::size_t half = budget / 2;
        if (shorter.size() <= half) {
          longer.resize(budget - shorter.size());
        } else {
          shorter.resize(half);
          // Here both sides exceed half, so the longer has at least budget - half pieces and
          // resizing only cuts; it never fills in zero ids.
          longer.resize(budget - half);
        }
      }
    }
    batch.push_back(assemble(a, &b));
  }
  pad(batch);
  return batch;
}

}  // namespace qb::core::embed
