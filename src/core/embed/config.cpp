/*
 * Turns the text of a model's configuration into a BertConfig, or throws when a needed field is
 * missing or unfit. The text is parsed once, and the fields are then drawn one by one from a
 * record over the document's root, in the order the struct declares them. The document outlives
 * every read, since the error helpers are handed it with the value. The check that spans two
 * fields comes last, when both are known.
 */
#include "core/embed/config.hpp"

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::core::embed {

namespace {

// A usize field, worded as the reader words its own integer types.
std::size_t usize(const JsonDocument& doc, const Json& value) {
  // Whatever passes this test is taken as it is; an integer that reaches the next test is one not
  // held as unsigned, such as -1.
  if (value.is_number_unsigned()) return value.get<std::size_t>();
  if (value.is_number_integer())
    doc.fail_at(value, fmt::format("invalid value: integer `{}`, expected usize", value.get<std::int64_t>()));
  json_invalid_type(doc, value, "usize");
}

}  // namespace

BertConfig parse_bert_config(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  const JsonRecord r(doc, doc.root(), "struct Config",
                     {"vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads", "intermediate_size",
                      "hidden_act", "hidden_dropout_prob", "max_position_embeddings", "type_vocab_size",
                      "initializer_range", "layer_norm_eps", "pad_token_id", "position_embedding_type", "use_cache",
                      "classifier_dropout", "model_type"});
  BertConfig c;
  c.vocab_size = usize(doc, r.require("vocab_size"));
  c.hidden_size = usize(doc, r.require("hidden_size"));
  c.num_hidden_layers = usize(doc, r.require("num_hidden_layers"));
  c.num_attention_heads = usize(doc, r.require("num_attention_heads"));
  c.intermediate_size = usize(doc, r.require("intermediate_size"));
  // The matched word's position picks the entry at the same position: "relu", third in the table,
  // gives index 2.
  c.hidden_act = enum_entries<HiddenAct>()[json_variant(doc, r.require("hidden_act"), words<HiddenAct>())].value;
  c.hidden_dropout_prob = r.f64("hidden_dropout_prob");
  c.max_position_embeddings = usize(doc, r.require("max_position_embeddings"));
  c.type_vocab_size = usize(doc, r.require("type_vocab_size"));
  c.initializer_range = r.f64("initializer_range");
  c.layer_norm_eps = r.f64("layer_norm_eps");
  c.pad_token_id = usize(doc, r.require("pad_token_id"));
  // The result is dropped: a present key must say "absolute", and an absent one is accepted.
  if (const Json* v = r.find("position_embedding_type")) json_variant(doc, *v, {"absolute"});
  c.use_cache = r.boolean_or("use_cache", true);
  if (const Json* v = r.find("classifier_dropout"); v && !v->is_null()) c.classifier_dropout = json_f64(doc, *v);
  c.model_type = r.opt_string("model_type");
  // The zero tests come first because a remainder by zero is undefined, and a hidden size of 0
  // would pass the remainder test. 384 with 12 heads is accepted; with 10 it leaves 4 and is
  // refused.
  if (c.hidden_size == 0 || c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0)
    fail("hidden size {} is not a multiple of the number of attention heads {}", c.hidden_size,
         c.num_attention_heads);
  return c;
}

}  // namespace qb::core::embed
