// The encoder's compute kernels: dense layers on a packed-weight kernel of our own (AVX2 and
// FMA, or AVX-512, where the processor has them, plain C++ otherwise), layer norm, activations,
// softmax, 16-bit float widening, and the attention products over OpenBLAS. None of them fails
// or keeps state between calls (the AVX2 kernel keeps a scratch buffer of up to 1 MiB per thread).
//
// Weights stored as 16-bit floats stay 16-bit in the packed panels: half the bytes to keep and
// read. The AVX2 kernel widens each panel once for all the rows of a product (or as it loads it,
// for up to one kernel call's rows), the others as they load it; since widening a half is exact,
// every sum is the one the same weights widened beforehand would give, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/embed/config.hpp"

namespace qb::core::embed {

// A dense layer: the weight of [out, in] packed by pack_rows (32-bit floats, or IEEE binary16
// values when `half`), the bias of [out].
struct Dense {
  std::size_t out = 0, in = 0;
  const void* weight = nullptr;
  const float* bias = nullptr;
  bool half = false;
};

// A layer norm's scale and shift, each of the row width.
struct Norm {
  const float* weight = nullptr;
  const float* bias = nullptr;
};

// The values a weight of [out, in] takes once packed (out rounded up to whole panels).
std::size_t packed_size(std::size_t out, std::size_t in);
// Writes rows [row0, row0 + rows) of an [*, in] row-major weight (16-bit floats when `f16`,
// else 32-bit) into the packed weight at `dst`: as 16-bit floats when `dst_half` (only from
// 16-bit ones), else as 32-bit floats.
void pack_rows(const std::uint8_t* src, bool f16, std::size_t rows, std::size_t in, std::size_t row0, void* dst,
               bool dst_half = false);

// out[rows, d.out] = x[rows, d.in] * weight^T + bias (+ out when `accumulate`). A product big
// enough to repay the hand-off is split into up to `parts` pieces run on the work pool.
void dense(const float* x, std::size_t rows, const Dense& d, float* out, bool accumulate = false,
           std::size_t parts = 1);
// Normalises each of `rows` rows of `width` floats in place, then scales and shifts them by `n`.
void layer_norm(float* x, std::size_t rows, std::size_t width, const Norm& n, float eps);
// Applies `act` to `count` floats in place.
void activate(float* x, std::size_t count, HiddenAct act);
// Replaces each of `rows` rows of `len` floats by its softmax.
void softmax(float* x, std::size_t rows, std::size_t len);

// Row-major C[m, n] = alpha * A[m, k] * B (transposed when `transpose_b`) + beta * C, by
// OpenBLAS. With a BLAS build that is not thread-safe, products run one at a time.
void sgemm(bool transpose_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc);
// Sets OpenBLAS up once, its own threads kept at one: the encoder splits its work itself.
void blas_setup();

// Widens IEEE binary16 values to floats.
void f16_to_f32(const std::uint8_t* src, std::size_t count, float* dst);

// Which kernel the dense layers run on: the best the processor has (AVX-512, else AVX2 and FMA,
// else plain C++), or, for tests, the AVX2 one or the plain one that older machines use.
enum class Kernels { best, avx2, portable };
void use_kernels(Kernels kernels);

}  // namespace qb::core::embed
