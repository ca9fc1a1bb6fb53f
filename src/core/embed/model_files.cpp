/*
 * Exposes model files linked into the executable as views over their bytes, with nothing copied.
 * Each blob is a pair of symbols marking its first byte and the one past its last, and the two
 * helpers turn such a pair into a view. The accessors gather one model's views into a struct that
 * load_through_cache can take.
 */
#include "core/embed/model_files.hpp"

#ifndef QB_EMBEDDER_PLACEHOLDER
#error "QB_EMBEDDER_PLACEHOLDER is set by src/core/embed/build.cmake"
#endif

// Defined by model_blobs.S in qb_builtin_models, which only the executables that load the
// built-in models link. Weak: elsewhere they are null and the files are empty.
#define QB_BLOB_SYMBOLS(name)                                             \
  extern "C" __attribute__((weak)) const unsigned char name##_start[];    \
  extern "C" __attribute__((weak)) const unsigned char name##_end[];

// C linkage keeps each name unmangled, so it matches the assembler's label exactly.
QB_BLOB_SYMBOLS(qb_embedder_config)
QB_BLOB_SYMBOLS(qb_embedder_weights)
QB_BLOB_SYMBOLS(qb_embedder_tokenizer)
QB_BLOB_SYMBOLS(qb_embedder_digest)
QB_BLOB_SYMBOLS(qb_reranker_config)
QB_BLOB_SYMBOLS(qb_reranker_weights)
QB_BLOB_SYMBOLS(qb_reranker_tokenizer)
QB_BLOB_SYMBOLS(qb_reranker_digest)

namespace qb::core::embed {

namespace {

// The length comes from the two addresses alone, so no terminator is needed. When the weak symbols
// are null, the difference is 0 and the view is empty.
std::string_view text(const unsigned char* start, const unsigned char* end) {
  return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start)};
}

std::span<const std::uint8_t> bytes(const unsigned char* start, const unsigned char* end) {
  return {start, static_cast<std::size_t>(end - start)};
}

}  // namespace

// The struct is built on the first call, under the language's guard for function statics, and the
// reference stays good until the program exits. Without linked blobs the digest is empty too,
// which makes load_through_cache convert without touching a cache file.
const ModelFiles& embedder_files() {
  static const ModelFiles files{text(qb_embedder_config_start, qb_embedder_config_end),
                                bytes(qb_embedder_weights_start, qb_embedder_weights_end),
                                text(qb_embedder_tokenizer_start, qb_embedder_tokenizer_end),
                                text(qb_embedder_digest_start, qb_embedder_digest_end),
                                QB_EMBEDDER_PLACEHOLDER != 0};
  return files;
}

const ModelFiles& reranker_files() {
  static const ModelFiles files{text(qb_reranker_config_start, qb_reranker_config_end),
                                bytes(qb_reranker_weights_start, qb_reranker_weights_end),
                                text(qb_reranker_tokenizer_start, qb_reranker_tokenizer_end),
                                text(qb_reranker_digest_start, qb_reranker_digest_end),
                                QB_RERANKER_PLACEHOLDER != 0};
  return files;
}

}  // namespace qb::core::embed
