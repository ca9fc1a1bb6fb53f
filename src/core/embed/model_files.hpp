// The built-in models' files, carried in the executable's read-only data and read in place,
// and whether each model is a generated placeholder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qb::core::embed {

struct ModelFiles {
  std::string_view config;
  std::span<const std::uint8_t> weights;
  std::string_view tokenizer;
  bool placeholder = true;
};

const ModelFiles& embedder_files();
const ModelFiles& reranker_files();

}  // namespace qb::core::embed
