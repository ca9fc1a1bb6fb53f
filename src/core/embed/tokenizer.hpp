// A WordPiece tokenizer read from a tokenizer file in the common JSON form: BERT normalisation
// (clean-up, CJK spacing, accent stripping, lower case), BERT pre-tokenisation, special tokens
// split off before normalisation, template post-processing, truncation and batch padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed/embedder.hpp"

namespace qb::core::embed {

class Tokenizer {
 public:
  // Reads the tokenizer file; throws qb::Error for malformed JSON or an unsupported component.
  static Tokenizer from_json(std::string_view json);

  // Everything read from the tokenizer file, in a binary form that from_tables reads back
  // without parsing JSON (truncation and padding are not part of it). For this machine only:
  // numbers are written in its byte order.
  std::string tables() const;
  // Reads what tables() wrote; throws qb::Error when the bytes are cut short or do not hold a
  // consistent vocabulary.
  static Tokenizer from_tables(std::string_view bytes);

  // At most `max_length` tokens per encoding, special tokens included (longest first, stride 0,
  // pieces dropped at the end). Throws when the special tokens alone do not fit.
  void set_truncation(std::size_t max_length);
  // Pad each batch on the right to its longest encoding (id, type id 0, "[PAD]").
  void set_batch_padding(std::uint32_t pad_id);

  // Encodes texts with special tokens, truncated and padded as set, in order.
  std::vector<Encoding> encode_batch(std::span<const std::string> texts) const;
  // Encodes the pairs (first, second[i]) with the pair template, truncated and padded as set.
  std::vector<Encoding> encode_pair_batch(std::string_view first, std::span<const std::string> seconds) const;

  // The word-piece ids of a text: no special tokens added, no truncation.
  std::vector<std::uint32_t> pieces(std::string_view text) const;
  // The id of a vocabulary entry, if present.
  std::optional<std::uint32_t> token_id(std::string_view token) const;

 private:
  struct TemplatePiece {
    bool special = false;
    std::uint32_t id = 0;    // for special tokens
    bool second = false;     // for sequences: B instead of A
    std::uint32_t type_id = 0;
  };
  // The vocabulary: every entry's text in one buffer and an open-addressing table over them,
  // built in one pass while the file is parsed.
  class Vocab {
   public:
    friend class Tokenizer;
    void reserve(std::size_t n);
    void add(std::string_view token, std::uint32_t id);
    std::optional<std::uint32_t> find(std::string_view token) const;
    std::size_t size() const { return entries_.size(); }

   private:
    struct Entry {
      std::uint32_t offset, length, id;
    };
    void rehash(std::size_t slots);
    std::string text_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry index + 1; 0 = empty
  };

  void normalize_words(std::string_view text, std::vector<std::uint32_t>& out) const;
  void word_pieces(std::string_view word, std::size_t chars, std::vector<std::uint32_t>& out) const;
  Encoding assemble(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>* b) const;
  std::size_t added_count(bool pair) const;
  void pad(std::vector<Encoding>& batch) const;

  Vocab vocab_;
  std::vector<std::pair<std::string, std::uint32_t>> added_;  // raw texts split off before normalising
  std::uint32_t unk_id_ = 0;
  std::string prefix_ = "##";
  std::size_t max_chars_ = 100;
  bool clean_text_ = true, chinese_chars_ = true, strip_accents_ = true, lowercase_ = true;
  bool has_normalizer_ = true;
  std::vector<TemplatePiece> single_, pair_;
  std::optional<std::size_t> max_length_;
  std::optional<std::uint32_t> pad_id_;
};

}  // namespace qb::core::embed
