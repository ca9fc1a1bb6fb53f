// A BERT encoder on the CPU: the configuration reader, the safetensors reader, and the forward
// pass (dense layers on a packed-weight kernel of our own, attention products over OpenBLAS).
// Weights are read from the bytes they are given (16-bit floats are widened as read); a built
// model is immutable and may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed/embedder.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::core::embed {

// The activation of the feed-forward layers: `hidden_act` in config.json.
enum class HiddenAct { gelu, gelu_approximate, relu };
constexpr auto enum_words(HiddenAct) {
  using enum HiddenAct;
  return word_table<HiddenAct>("HiddenAct", {{gelu, "gelu"}, {gelu_approximate, "geluapproximate"}, {relu, "relu"}});
}

struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  HiddenAct hidden_act = HiddenAct::gelu;
  double hidden_dropout_prob = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  std::size_t pad_token_id = 0;
  bool use_cache = true;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;
};

// Reads a BERT configuration; throws qb::Error with a serde-style text ("missing field `x`",
// "invalid type: ...", "unknown variant ...") for a missing key or a value of the wrong type.
BertConfig parse_bert_config(std::string_view json);

// The tensors of a safetensors file held in memory; the bytes must outlive this object.
class SafeTensors {
 public:
  struct View {
    std::string dtype;
    std::vector<std::size_t> shape;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
  };
  // Reads the header (8-byte little-endian length, JSON); throws qb::Error when it is malformed
  // or a tensor's byte range does not fit its dtype, shape or the file.
  static SafeTensors open(std::span<const std::uint8_t> bytes);
  // The tensor of that name, or nullptr.
  const View* find(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, View>> tensors_;  // sorted by name
};

// The encoder's output for a padded batch: the last hidden states of the real tokens only
// (mask 1), packed sequence after sequence; sequence s owns rows [offsets[s], offsets[s+1]).
struct PackedHidden {
  std::size_t width = 0;
  std::vector<float> data;
  std::vector<std::size_t> offsets;
  std::vector<bool> first_is_real;  // whether column 0 of sequence s is a real token
};

class BertModel {
 public:
  // Builds the encoder from the configuration text and weights (names sought at the top level,
  // then under "<model_type>."); with `with_head`, also the pooler and a one-output classifier
  // (`bert.pooler.dense.*`, `classifier.*`). Every tensor's shape is checked. With `in_place`
  // the weights bytes stay valid for the life of the process and the word embeddings are read
  // from them directly; otherwise everything needed is copied. Throws qb::Error.
  static std::shared_ptr<const BertModel> load(std::string_view config_json,
                                               std::span<const std::uint8_t> weights,
                                               bool with_head, bool in_place);

  const BertConfig& config() const { return config_; }

  // Runs the encoder on [n, L] ids, type ids and attention mask. Padding (mask 0) is skipped in
  // the dense layers and takes no part in attention. Throws qb::Error for ids out of range.
  PackedHidden forward(const U32Tensor& ids, const U32Tensor& type_ids, const U32Tensor& mask) const;

  // Pooler (dense + tanh) and classifier over each sequence's first token: one raw score per
  // sequence. Only for a model loaded with its head.
  std::vector<float> classify(const PackedHidden& hidden) const;

  // Weights point into the model's arena.
  struct Dense {
    std::size_t out = 0, in = 0;
    const float* weight = nullptr;  // [out, in]
    const float* bias = nullptr;    // [out]
  };
  struct Norm {
    const float* weight = nullptr;
    const float* bias = nullptr;
  };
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

  struct ArenaFree {
    std::size_t bytes;
    void operator()(float* p) const;
  };

  BertConfig config_;
  std::unique_ptr<float, ArenaFree> arena_{nullptr, ArenaFree{0}};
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

// The number of threads one forward pass may use (default: the machine's cores). Process-wide.
void set_encoder_threads(std::size_t threads);
std::size_t encoder_threads();

// Runs the dense layers on the plain C++ kernel that machines without AVX2 use (for tests).
void use_portable_kernels(bool portable);

// Widens IEEE binary16 values to floats.
void f16_to_f32(const std::uint8_t* src, std::size_t count, float* dst);

}  // namespace qb::core::embed
