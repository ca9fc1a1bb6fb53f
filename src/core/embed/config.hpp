// A BERT model's configuration (its config.json), read with the strict JSON reader and the
// error texts of the system's record reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// Reads a BERT configuration (keys it does not know are ignored). Throws qb::Error for text
// that is not JSON, "missing field `x`", "invalid type: ..., expected usize" (or f64, a
// boolean, ...), "unknown variant `x`, expected ..." for an activation other than gelu,
// geluapproximate or relu, and "hidden size {} is not a multiple of the number of attention
// heads {}".
BertConfig parse_bert_config(std::string_view json);

}  // namespace qb::core::embed
