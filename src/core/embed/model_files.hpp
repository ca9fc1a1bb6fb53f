// The built-in models' files, carried in the executable's read-only data and read in place,
// and whether each model is a generated placeholder. Only executables linked with
// qb_builtin_models carry the files; in any other the three files are empty.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qb::core::embed {

struct ModelFiles {
  std::string_view config;
  std::span<const std::uint8_t> weights;
  std::string_view tokenizer;
  // SHA-256 of the three files as the build saw them (hexadecimal); empty when not carried.
  std::string_view digest;
  bool placeholder = true;
};

// The files of each model; empty (and `placeholder` as built) when the executable does not carry them.
const ModelFiles& embedder_files();
const ModelFiles& reranker_files();

}  // namespace qb::core::embed
