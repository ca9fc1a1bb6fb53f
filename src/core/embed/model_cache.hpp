// A built-in model in the form the encoder reads, kept on disk between processes: every short
// process that embeds one text would otherwise parse the tokenizer file and convert the weights
// again. The file holds the converted weights and the tokenizer's tables, is mapped into memory
// and read in place, and is trusted only when its header names the same model files (their
// digest) and the checksum of its contents holds; anything else is rebuilt from the files and
// replaced atomically. The contents are summed once per file: a stamp beside it names the file
// that was found whole, and later processes opening that same file skip the sum.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/embed/bert.hpp"
#include "core/embed/model_files.hpp"
#include "core/embed/tokenizer.hpp"

namespace qb::core::embed {

struct ConvertedModel {
  std::shared_ptr<const BertModel> model;
  Tokenizer tokenizer;
};

// Parses the tokenizer file while the weights are converted (the work pool runs both); errors
// are reported in load order: configuration and weights first, then the tokenizer.
ConvertedModel convert_model(std::string_view config_json, std::span<const std::uint8_t> weights,
                             std::string_view tokenizer_json, bool with_head, bool in_place);

// The model of `files` (whose bytes stay valid while the model lives), read through the cache
// file `cache` when it is sound, else converted and written there for the next process.
// Without a cache path or a digest it is only converted. A cache that cannot be written is
// left as it is; errors are those of the model files alone.
ConvertedModel load_through_cache(const ModelFiles& files, bool with_head,
                                  const std::optional<std::filesystem::path>& cache);

// Where the converted form of the built-in model `name` is kept: "{name}.model" in
// "quillbarrow/models" under XDG_CACHE_HOME (when absolute), else under ~/.cache. Nothing
// when there is no home folder.
std::optional<std::filesystem::path> model_cache_path(std::string_view name);

}  // namespace qb::core::embed
