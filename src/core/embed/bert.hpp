// A BERT encoder on the CPU: the model built from its configuration and safetensors weights,
// and the forward pass over the kernels of kernels.hpp, split over the work pool. Weights are
// read from the bytes they are given (16-bit floats are widened as read); a built model is
// immutable and may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed/config.hpp"
#include "core/embed/embedder.hpp"
#include "core/embed/kernels.hpp"

namespace qb::core::embed {

// The encoder's output for a padded batch: the last hidden states of the real tokens only
// (mask 1), packed sequence after sequence; sequence s owns rows [offsets[s], offsets[s+1]).
struct PackedHidden {
  std::size_t width = 0;
  std::vector<float> data;
  std::vector<std::size_t> offsets;
  std::vector<bool> first_is_real;  // whether column 0 of sequence s is a real token
};

// Weights already converted to the arena's layout and kept elsewhere (a cache file mapped into
// memory): `bytes` is read in place and kept alive by `owner`.
struct ConvertedArena {
  std::span<const std::byte> bytes;
  std::shared_ptr<const void> owner;
};

class BertModel {
 public:
  // Builds the encoder from the configuration text and weights (names sought at the top level,
  // then under "<model_type>."); with `with_head`, also the pooler and a one-output classifier
  // (`bert.pooler.dense.*`, `classifier.*`). Every tensor's shape is checked. With `in_place`
  // the weights bytes stay valid for the life of the process and the word embeddings are read
  // from them directly; otherwise everything needed is copied. With `converted`, the other
  // weights are read from it instead of converted; it must hold exactly as many bytes as this
  // model's arena. Throws qb::Error.
  static std::shared_ptr<const BertModel> load(std::string_view config_json,
                                               std::span<const std::uint8_t> weights,
                                               bool with_head, bool in_place,
                                               const ConvertedArena* converted = nullptr);

  // Every converted weight (all but the word embeddings) in the layout load gives them: what a
  // ConvertedArena for the same files holds. Dense weights stored as 16-bit floats stay 16-bit
  // (see kernels.hpp); every other tensor is widened to 32-bit floats.
  std::span<const std::byte> arena() const { return {arena_.get(), arena_bytes_}; }

  const BertConfig& config() const { return config_; }

  // Runs the encoder on [n, L] ids, type ids and attention mask. Padding (mask 0) is skipped in
  // the dense layers and takes no part in attention. Throws qb::Error for ids out of range.
  PackedHidden forward(const U32Tensor& ids, const U32Tensor& type_ids, const U32Tensor& mask) const;

  // Pooler (dense + tanh) and classifier over each sequence's first token: one raw score per
  // sequence. Only for a model loaded with its head.
  std::vector<float> classify(const PackedHidden& hidden) const;

  // One encoder layer; its weights point into the model's arena.
  struct Layer {
    Dense qkv;  // query, key and value stacked: [3H, H]
    Dense attention_out;
    Norm attention_norm;
    Dense intermediate;
    Dense output;
    Norm output_norm;
  };

 private:
  void word_row(std::uint32_t id, float* out) const;
  // Embeddings and layers for `count` consecutive sequences whose packed rows are
  // [offsets[0], offsets[count]); writes those rows of `hidden`. Products are split into up to
  // `parts` pieces run in parallel.
  void encode_rows(const std::size_t* positions, const std::uint32_t* tok, const std::uint32_t* typ,
                   const std::size_t* offsets, std::size_t count, float* hidden, std::size_t parts) const;

  BertConfig config_;
  std::shared_ptr<const std::byte> arena_;
  std::size_t arena_bytes_ = 0;
  // Word embeddings in their stored form, widened row by row as looked up.
  const std::uint8_t* word_data_ = nullptr;
  bool word_f16_ = true;
  std::vector<std::uint8_t> word_copy_;
  const float* position_ = nullptr;
  const float* token_type_ = nullptr;
  Norm embedding_norm_;
  std::vector<Layer> layers_;
  std::optional<Dense> pooler_, classifier_;
};

// The number of parts one forward pass is split into (default: the processors this process may
// run on), run on the process's work pool. Process-wide.
void set_encoder_threads(std::size_t threads);
std::size_t encoder_threads();

}  // namespace qb::core::embed
