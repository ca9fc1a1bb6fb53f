#include "core/embed/kernels.hpp"

#include <cblas.h>
#include <cpuid.h>
#include <dlfcn.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/work_pool.hpp"

// OpenBLAS's initialisation, normally its library constructor (see blas_ready).
extern "C" void gotoblas_init(void);

namespace qb::core::embed {

namespace {

constexpr float kSqrtHalf = 0.70710678118654752440f;

// Dense weights are kept in panels of kPanel output columns: panel p holds, for each input k,
// the weights of outputs p*kPanel .. p*kPanel+kPanel-1 side by side (zero past the last output).
// The product kernel then reads each panel as a stream of vectors.
constexpr std::size_t kPanel = 16;

// The bytes of input rows a block may take: half the second-level cache the processor reports
// (the other half holds the panel and the outputs), at least 96 KB. Each panel is read once per
// block, so the bigger the block, the fewer reads of the panels from the outer caches.
std::size_t row_block_bytes() {
  static const std::size_t bytes = [] {
    const long l2 = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    return std::max<std::size_t>(96 * 1024, l2 > 0 ? static_cast<std::size_t>(l2) / 2 : 0);
  }();
  return bytes;
}

// Rows of `in` inputs in blocks that stay in the second-level cache while the panels stream past,
// a whole number of the kernel's `step` rows.
std::size_t cached_row_block(std::size_t in, std::size_t step) {
  return std::max<std::size_t>(step, (row_block_bytes() / sizeof(float)) / std::max<std::size_t>(in, 1) / step * step);
}

// A panel row of weights as floats: 32-bit ones loaded, 16-bit ones widened on the way in.
__attribute__((target("avx2,fma,f16c"))) inline __m256 widen8(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 widen8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx512f"))) inline __m512 widen16(const float* p) { return _mm512_loadu_ps(p); }
// (The zero-masked form: GCC's plain one starts from an undefined vector it then warns about.)
__attribute__((target("avx512f"))) inline __m512 widen16(const std::uint16_t* p) {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// out[i, 0..cols) = bias[0..cols) (+ out[i, 0..cols) when `accumulate`) + x[i, :] . W[c, :] for
// the panel's columns c and rows i in [0, R). The bias is added here rather than copied into the
// rows beforehand (a twentieth of the time went to that copy), in the same order: so the sums
// are those of the other kernels bit for bit.
template <int R, typename W>
__attribute__((target("avx2,fma,f16c"))) inline void panel_block_avx2(const float* x, std::size_t ldx, const W* panel,
                                                                     std::size_t in, float* out, std::size_t ldo,
                                                                     std::size_t cols, const float* bias,
                                                                     bool accumulate) {
  __m256 acc0[R], acc1[R];
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) acc0[i] = acc1[i] = _mm256_setzero_ps();
  for (std::size_t k = 0; k < in; ++k) {
    const __m256 b0 = widen8(panel + k * kPanel);
    const __m256 b1 = widen8(panel + k * kPanel + 8);
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
      const __m256 a = _mm256_broadcast_ss(x + i * ldx + k);
      acc0[i] = _mm256_fmadd_ps(a, b0, acc0[i]);
      acc1[i] = _mm256_fmadd_ps(a, b1, acc1[i]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) {
    float* o = out + i * ldo;
    if (cols == kPanel) {
      __m256 start0 = _mm256_loadu_ps(bias), start1 = _mm256_loadu_ps(bias + 8);
      if (accumulate) {
        start0 = _mm256_add_ps(_mm256_loadu_ps(o), start0);
        start1 = _mm256_add_ps(_mm256_loadu_ps(o + 8), start1);
      }
      _mm256_storeu_ps(o, _mm256_add_ps(start0, acc0[i]));
      _mm256_storeu_ps(o + 8, _mm256_add_ps(start1, acc1[i]));
    } else {
      alignas(32) float tmp[kPanel];
      _mm256_store_ps(tmp, acc0[i]);
      _mm256_store_ps(tmp + 8, acc1[i]);
      for (std::size_t j = 0; j < cols; ++j) o[j] = (accumulate ? o[j] + bias[j] : bias[j]) + tmp[j];
    }
  }
}

// Rows [r, re) of the product with one panel of weights (32-bit, or 16-bit widened in the kernel).
template <typename W>
__attribute__((target("avx2,fma,f16c"))) void panel_rows_avx2(const float* x, std::size_t r, std::size_t re,
                                                             const W* panel, std::size_t in, std::size_t out_cols,
                                                             float* out, std::size_t c0, std::size_t cols,
                                                             const float* bias, bool accumulate) {
  float* const o = out + c0;
  const float* const b = bias + c0;
  for (; r + 6 <= re; r += 6)
    panel_block_avx2<6>(x + r * in, in, panel, in, o + r * out_cols, out_cols, cols, b, accumulate);
  switch (re - r) {
    case 5: panel_block_avx2<5>(x + r * in, in, panel, in, o + r * out_cols, out_cols, cols, b, accumulate); break;
    case 4: panel_block_avx2<4>(x + r * in, in, panel, in, o + r * out_cols, out_cols, cols, b, accumulate); break;
    case 3: panel_block_avx2<3>(x + r * in, in, panel, in, o + r * out_cols, out_cols, cols, b, accumulate); break;
    case 2: panel_block_avx2<2>(x + r * in, in, panel, in, o + r * out_cols, out_cols, cols, b, accumulate); break;
    case 1: panel_block_avx2<1>(x + r * in, in, panel, in, o + r * out_cols, out_cols, cols, b, accumulate); break;
    default: break;
  }
}

// Panels [p0, p1) of a weight over rows [0, rows), row block by row block; `panels` holds panel
// p0 first.
template <typename W>
__attribute__((target("avx2,fma,f16c"))) void row_blocks_avx2(const float* x, std::size_t rows, const W* panels,
                                                             std::size_t in, std::size_t out_cols, float* out,
                                                             std::size_t p0, std::size_t p1, const float* bias,
                                                             bool accumulate) {
  const std::size_t row_block = cached_row_block(in, 6);
  for (std::size_t rb = 0; rb < rows; rb += row_block) {
    const std::size_t re = std::min(rows, rb + row_block);
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t c0 = p * kPanel, cols = std::min(kPanel, out_cols - c0);
      panel_rows_avx2(x, rb, re, panels + (p - p0) * kPanel * in, in, out_cols, out, c0, cols, bias, accumulate);
    }
  }
}

// 16-bit panels widened to floats once for all the rows: widening in the kernel costs two
// conversions per input for every six rows, which took a quarter of the product's time on AVX2
// processors, and widening again for each row block still took a twentieth. Panels are widened
// a group at a time, at most this many bytes, into a buffer each thread keeps. Widening is exact,
// so the sums are the same bit for bit.
constexpr std::size_t kWidenedBytes = std::size_t{1} << 20;
struct alignas(32) Lane8 {
  float v[8];
};
__attribute__((target("avx2,fma,f16c"))) const float* widened_panels(const std::uint16_t* panels, std::size_t count,
                                                                     std::size_t in) {
  static thread_local std::vector<Lane8> buffer;
  const std::size_t vectors = count * kPanel * in / 8;
  if (buffer.size() < vectors) buffer.resize(vectors);
  float* to = buffer.empty() ? nullptr : buffer.front().v;
  for (std::size_t i = 0; i < vectors; ++i)
    _mm256_store_ps(to + i * 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(panels + i * 8))));
  return to;
}

template <typename W>
__attribute__((target("avx2,fma,f16c"))) void panels_avx2(const float* x, std::size_t rows, const W* w,
                                                         std::size_t in, std::size_t out_cols, float* out,
                                                         std::size_t p0, std::size_t p1, const float* bias,
                                                         bool accumulate) {
  // Up to one kernel call per panel reads each panel once: it is widened in the kernel then.
  if constexpr (std::is_same_v<W, std::uint16_t>) {
    if (rows > 6) {
      const std::size_t panel_bytes = kPanel * std::max<std::size_t>(in, 1) * sizeof(float);
      const std::size_t group = std::max<std::size_t>(1, kWidenedBytes / panel_bytes);
      for (std::size_t g0 = p0; g0 < p1; g0 += group) {
        const std::size_t g1 = std::min(p1, g0 + group);
        row_blocks_avx2(x, rows, widened_panels(w + g0 * kPanel * in, g1 - g0, in), in, out_cols, out, g0, g1, bias,
                        accumulate);
      }
      return;
    }
  }
  row_blocks_avx2(x, rows, w + p0 * kPanel * in, in, out_cols, out, p0, p1, bias, accumulate);
}

// The same product with 512-bit vectors: one register holds a whole panel row, so up to 12 rows
// share each pass over a panel. Each output is still summed in input order with one fused
// multiply-add per step, so the results equal the 256-bit kernel's bit for bit.
template <int R, typename W>
__attribute__((target("avx512f"))) inline void panel_block_avx512(const float* x, std::size_t ldx, const W* panel,
                                                                  std::size_t in, float* out, std::size_t ldo,
                                                                  std::size_t cols) {
  __m512 acc[R];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) acc[i] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < in; ++k) {
    const __m512 b = widen16(panel + k * kPanel);
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(x[i * ldx + k]), b, acc[i]);
  }
  const __mmask16 keep = static_cast<__mmask16>((1u << cols) - 1);
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
    float* o = out + i * ldo;
    _mm512_mask_storeu_ps(o, keep, _mm512_add_ps(_mm512_maskz_loadu_ps(keep, o), acc[i]));
  }
}

constexpr int kRows512 = 12;

template <typename W, int... R>
__attribute__((target("avx512f"))) void panel_rows_avx512(std::integer_sequence<int, R...>, int rows, const float* x,
                                                          std::size_t ldx, const W* panel, std::size_t in,
                                                          float* out, std::size_t ldo, std::size_t cols) {
  ((rows == R + 1 ? panel_block_avx512<R + 1>(x, ldx, panel, in, out, ldo, cols) : void()), ...);
}

template <typename W>
__attribute__((target("avx512f"))) void panels_avx512(const float* x, std::size_t rows, const W* w, std::size_t in,
                                                      std::size_t out_cols, float* out, std::size_t p0,
                                                      std::size_t p1) {
  const std::size_t row_block = cached_row_block(in, kRows512);
  for (std::size_t rb = 0; rb < rows; rb += row_block) {
    const std::size_t re = std::min(rows, rb + row_block);
    for (std::size_t p = p0; p < p1; ++p) {
      const W* panel = w + p * kPanel * in;
      const std::size_t c0 = p * kPanel, cols = std::min(kPanel, out_cols - c0);
      for (std::size_t r = rb; r < re; r += kRows512) {
        const int n = static_cast<int>(std::min<std::size_t>(kRows512, re - r));
        panel_rows_avx512(std::make_integer_sequence<int, kRows512>{}, n, x + r * in, in, panel, in,
                          out + r * out_cols + c0, out_cols, cols);
      }
    }
  }
}

float half_to_float(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FFu) << 13;
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    bits = sign | (exp + 112) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The plain kernel reads each panel as floats; a 16-bit panel is widened once for all rows.
void panels_plain(const float* x, std::size_t rows, const void* w, bool half, std::size_t in, std::size_t out_cols,
                  float* out, std::size_t p0, std::size_t p1) {
  std::vector<float> widened(half ? kPanel * in : 0);
  for (std::size_t p = p0; p < p1; ++p) {
    const float* panel = static_cast<const float*>(w) + p * kPanel * in;
    if (half) {
      const std::uint16_t* h = static_cast<const std::uint16_t*>(w) + p * kPanel * in;
      for (std::size_t i = 0; i < widened.size(); ++i) widened[i] = half_to_float(h[i]);
      panel = widened.data();
    }
    const std::size_t c0 = p * kPanel, cols = std::min(kPanel, out_cols - c0);
    for (std::size_t r = 0; r < rows; ++r) {
      float acc[kPanel] = {};
      for (std::size_t k = 0; k < in; ++k) {
        const float a = x[r * in + k];
        for (std::size_t j = 0; j < kPanel; ++j) acc[j] += a * panel[k * kPanel + j];
      }
      for (std::size_t j = 0; j < cols; ++j) out[r * out_cols + c0 + j] += acc[j];
    }
  }
}

// F16C read from CPUID: not every compiler's __builtin_cpu_supports knows it.
const bool kHasF16c = [] {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}();
const bool kHasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && kHasF16c;
const bool kHasAvx512 = __builtin_cpu_supports("avx512f");
std::atomic<Kernels> g_kernels{Kernels::best};

// Writes the bias into (or, when `accumulate`, adds it to) the columns of panels [p0, p1) of
// every row, for the kernels that then add the products to the rows.
void bias_first(std::size_t rows, const Dense& d, float* out, bool accumulate, std::size_t p0, std::size_t p1) {
  const std::size_t c0 = p0 * kPanel, c1 = std::min(d.out, p1 * kPanel);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = out + r * d.out;
    if (!accumulate) std::memcpy(row + c0, d.bias + c0, (c1 - c0) * sizeof(float));
    else
      for (std::size_t i = c0; i < c1; ++i) row[i] += d.bias[i];
  }
}

void panels(const float* x, std::size_t rows, const Dense& d, float* out, bool accumulate, std::size_t p0,
            std::size_t p1) {
  const Kernels k = g_kernels.load(std::memory_order_relaxed);
  const auto* wf = static_cast<const float*>(d.weight);
  const auto* wh = static_cast<const std::uint16_t*>(d.weight);
  if (kHasAvx512 && k == Kernels::best) {
    bias_first(rows, d, out, accumulate, p0, p1);
    if (d.half) panels_avx512(x, rows, wh, d.in, d.out, out, p0, p1);
    else panels_avx512(x, rows, wf, d.in, d.out, out, p0, p1);
  } else if (kHasAvx2 && k != Kernels::portable) {
    if (d.half) panels_avx2(x, rows, wh, d.in, d.out, out, p0, p1, d.bias, accumulate);
    else panels_avx2(x, rows, wf, d.in, d.out, out, p0, p1, d.bias, accumulate);
  } else {
    bias_first(rows, d, out, accumulate, p0, p1);
    panels_plain(x, rows, d.weight, d.half, d.in, d.out, out, p0, p1);
  }
}

// A sequential OpenBLAS build shares its work buffers between threads without a lock, so two
// products running at once can corrupt each other; with such a build every product is run under
// one lock and the encoder does not split its work. A threaded build is safe to call from many
// threads (its own pool is kept at one thread; the encoder splits the work itself).
bool blas_thread_safe() {
  static const bool safe = openblas_get_parallel() != 0;
  return safe;
}

std::mutex g_blas_lock;

// OpenBLAS is opened on first call (cmake/lazy): its library constructor runs then, and this
// call, once, before the first product, makes sure its set-up is done.
void blas_ready() {
  static std::once_flag once;
  std::call_once(once, [] { gotoblas_init(); });
}

__attribute__((target("avx,f16c"))) void f16_to_f32_f16c(const std::uint8_t* src, std::size_t count, float* dst) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 2));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) {
    std::uint16_t h;
    std::memcpy(&h, src + i * 2, 2);
    dst[i] = half_to_float(h);
  }
}

// The C library's vector erf (libmvec), looked up on first use: 16 lanes where the processor has
// AVX-512, 8 where it has AVX2. Opened by hand rather than through a lazy stub: the stubs keep
// only the low 128 bits of vector arguments.
void* vector_math(const char* name) {
  static void* const lib = ::dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  return lib ? ::dlsym(lib, name) : nullptr;
}
using Erf16 = __m512 (*)(__m512);
Erf16 vector_erf16() {
  static const Erf16 erf16 = kHasAvx512 ? reinterpret_cast<Erf16>(vector_math("_ZGVeN16v_erff")) : nullptr;
  return erf16;
}
using Erf8 = __m256 (*)(__m256);
Erf8 vector_erf8() {
  static const Erf8 erf8 = kHasAvx2 ? reinterpret_cast<Erf8>(vector_math("_ZGVdN8v_erff")) : nullptr;
  return erf8;
}

// GELU over 16 lanes at a time; the last, partial group is padded, so a value's result never
// depends on where it lies in the row.
__attribute__((target("avx512f"))) void gelu_avx512(Erf16 erf16, float* x, std::size_t count) {
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), scale = _mm512_set1_ps(kSqrtHalf);
  for (std::size_t i = 0; i < count; i += 16) {
    const __mmask16 lanes = count - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m512 v = _mm512_maskz_loadu_ps(lanes, x + i);
    const __m512 e = erf16(_mm512_mul_ps(v, scale));
    _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, e)));
  }
}

// GELU of 8 values in place.
__attribute__((target("avx2,fma"))) inline void gelu8(Erf8 erf8, float* at) {
  const __m256 v = _mm256_loadu_ps(at);
  const __m256 e = erf8(_mm256_mul_ps(v, _mm256_set1_ps(kSqrtHalf)));
  _mm256_storeu_ps(at, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), e)));
}

// GELU over 8 lanes at a time; the last, partial group goes through a padded copy.
__attribute__((target("avx2,fma"))) void gelu_avx2(Erf8 erf8, float* x, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) gelu8(erf8, x + i);
  if (i == count) return;
  alignas(32) float tail[8] = {};
  std::memcpy(tail, x + i, (count - i) * sizeof(float));
  gelu8(erf8, tail);
  std::memcpy(x + i, tail, (count - i) * sizeof(float));
}

using Exp8 = __m256 (*)(__m256);
Exp8 vector_exp8() {
  static const Exp8 exp8 = kHasAvx2 ? reinterpret_cast<Exp8>(vector_math("_ZGVdN8v_expf")) : nullptr;
  return exp8;
}

__attribute__((target("avx2,fma"))) inline float lanes_max(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
}

__attribute__((target("avx2,fma"))) inline float lanes_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

// Softmax over 8 lanes at a time: the scalar exp took as long as both attention products. The
// last, partial group goes through a copy padded with -inf, whose exponentials add nothing.
__attribute__((target("avx2,fma"))) void softmax_avx2(Exp8 exp8, float* x, std::size_t rows, std::size_t len) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * len;
    const std::size_t whole = len / 8 * 8;
    __m256 top = _mm256_set1_ps(-INFINITY);
    for (std::size_t i = 0; i < whole; i += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(row + i));
    float mx = lanes_max(top);
    for (std::size_t i = whole; i < len; ++i) mx = std::max(mx, row[i]);
    const __m256 shift = _mm256_set1_ps(mx);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t i = 0; i < whole; i += 8) {
      const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), shift));
      _mm256_storeu_ps(row + i, e);
      sum = _mm256_add_ps(sum, e);
    }
    if (whole < len) {
      alignas(32) float tail[8] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY,
                                   -INFINITY, -INFINITY, -INFINITY, -INFINITY};
      std::memcpy(tail, row + whole, (len - whole) * sizeof(float));
      const __m256 e = exp8(_mm256_sub_ps(_mm256_load_ps(tail), shift));
      _mm256_store_ps(tail, e);
      std::memcpy(row + whole, tail, (len - whole) * sizeof(float));
      sum = _mm256_add_ps(sum, e);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / lanes_sum(sum));
    for (std::size_t i = 0; i < whole; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
    for (std::size_t i = whole; i < len; ++i) row[i] *= _mm256_cvtss_f32(inv);
  }
}

// Four floats' sum in doubles, added to `acc`.
__attribute__((target("avx2"))) inline __m256d add_widened(__m256d acc, __m128 v) {
  return _mm256_add_pd(acc, _mm256_cvtps_pd(v));
}

__attribute__((target("avx2"))) inline double lanes_sum(__m256d v) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Layer norm with the mean and variance summed in four double lanes and the rows scaled eight
// floats at a time: the scalar loops took as long as GELU. Only the order of the double sums
// differs from the plain loops; the scaling is the same expression, unfused (no FMA here), so
// given the same mean and scale each value is the plain loop's bit for bit.
__attribute__((target("avx2"))) void layer_norm_avx2(float* x, std::size_t rows, std::size_t width, const Norm& n,
                                                     float eps) {
  const std::size_t whole = width / 4 * 4;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t i = 0; i < whole; i += 4) acc = add_widened(acc, _mm_loadu_ps(row + i));
    double mean = lanes_sum(acc);
    for (std::size_t i = whole; i < width; ++i) mean += row[i];
    mean /= static_cast<double>(width);
    const __m256d centre = _mm256_set1_pd(mean);
    acc = _mm256_setzero_pd();
    for (std::size_t i = 0; i < whole; i += 4) {
      const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + i)), centre);
      acc = _mm256_add_pd(acc, _mm256_mul_pd(d, d));
    }
    double var = lanes_sum(acc);
    for (std::size_t i = whole; i < width; ++i) {
      const double d = row[i] - mean;
      var += d * d;
    }
    var /= static_cast<double>(width);
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    const __m256 vm = _mm256_set1_ps(m), vinv = _mm256_set1_ps(inv);
    std::size_t i = 0;
    for (; i + 8 <= width; i += 8) {
      const __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + i), vm), vinv),
                                     _mm256_loadu_ps(n.weight + i));
      _mm256_storeu_ps(row + i, _mm256_add_ps(v, _mm256_loadu_ps(n.bias + i)));
    }
    for (; i < width; ++i) row[i] = (row[i] - m) * inv * n.weight[i] + n.bias[i];
  }
}

}  // namespace

std::size_t packed_size(std::size_t out, std::size_t in) { return (out + kPanel - 1) / kPanel * kPanel * in; }

void pack_rows(const std::uint8_t* src, bool f16, std::size_t rows, std::size_t in, std::size_t row0, void* dst,
               bool dst_half) {
  const std::size_t src_bytes = f16 ? 2 : 4;
  std::vector<float> row(dst_half ? 0 : in);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* from = src + r * in * src_bytes;
    const std::size_t g = row0 + r, first = (g / kPanel) * kPanel * in + g % kPanel;
    if (dst_half) {
      std::uint16_t* panel = static_cast<std::uint16_t*>(dst) + first;
      for (std::size_t k = 0; k < in; ++k) std::memcpy(&panel[k * kPanel], from + k * 2, 2);
      continue;
    }
    if (f16) f16_to_f32(from, in, row.data());
    else std::memcpy(row.data(), from, in * sizeof(float));
    float* panel = static_cast<float*>(dst) + first;
    for (std::size_t k = 0; k < in; ++k) panel[k * kPanel] = row[k];
  }
}

void layer_norm(float* x, std::size_t rows, std::size_t width, const Norm& n, float eps) {
  if (kHasAvx2 && g_kernels.load(std::memory_order_relaxed) != Kernels::portable)
    return layer_norm_avx2(x, rows, width, n, eps);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    double mean = 0;
    for (std::size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<double>(width);
    double var = 0;
    for (std::size_t i = 0; i < width; ++i) {
      double d = row[i] - mean;
      var += d * d;
    }
    var /= static_cast<double>(width);
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    for (std::size_t i = 0; i < width; ++i) row[i] = (row[i] - m) * inv * n.weight[i] + n.bias[i];
  }
}

void dense(const float* x, std::size_t rows, const Dense& d, float* out, bool accumulate, std::size_t parts) {
  if (rows == 0) return;
  const std::size_t n_panels = (d.out + kPanel - 1) / kPanel;
  // Pieces of at least four panels, and only when the product is big enough to repay the hand-off.
  parts = std::min(parts, n_panels / 4);
  if (rows * d.out * d.in < (1u << 20)) parts = 1;
  if (parts <= 1) {
    panels(x, rows, d, out, accumulate, 0, n_panels);
    return;
  }
  async::WorkPool::shared().run(parts, [&](std::size_t k) {
    panels(x, rows, d, out, accumulate, n_panels * k / parts, n_panels * (k + 1) / parts);
  });
}

void activate(float* x, std::size_t count, HiddenAct act) {
  switch (act) {
    case HiddenAct::gelu: {
      const Kernels kernels = g_kernels.load(std::memory_order_relaxed);
      if (const Erf16 erf16 = kernels == Kernels::best ? vector_erf16() : nullptr) {
        gelu_avx512(erf16, x, count);
        break;
      }
      if (const Erf8 erf8 = kernels != Kernels::portable ? vector_erf8() : nullptr) {
        gelu_avx2(erf8, x, count);
        break;
      }
      for (std::size_t i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kSqrtHalf));
      break;
    }
    case HiddenAct::gelu_approximate:
      for (std::size_t i = 0; i < count; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
      }
      break;
    case HiddenAct::relu:
      for (std::size_t i = 0; i < count; ++i) x[i] = std::max(x[i], 0.0f);
      break;
  }
}

void softmax(float* x, std::size_t rows, std::size_t len) {
  if (const Exp8 exp8 = g_kernels.load(std::memory_order_relaxed) != Kernels::portable ? vector_exp8() : nullptr) {
    softmax_avx2(exp8, x, rows, len);
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * len;
    const float mx = *std::max_element(row, row + len);
    float sum = 0;
    for (std::size_t j = 0; j < len; ++j) {
      row[j] = std::exp(row[j] - mx);
      sum += row[j];
    }
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < len; ++j) row[j] *= inv;
  }
}

void sgemm(bool transpose_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc) {
  blas_ready();
  const CBLAS_TRANSPOSE trans_b = transpose_b ? CblasTrans : CblasNoTrans;
  if (blas_thread_safe()) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  } else {
    std::lock_guard<std::mutex> lock(g_blas_lock);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
}

void blas_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    blas_ready();
    openblas_set_num_threads(1);
  });
}

void use_kernels(Kernels kernels) { g_kernels = kernels; }

void f16_to_f32(const std::uint8_t* src, std::size_t count, float* dst) {
  if (kHasF16c) return f16_to_f32_f16c(src, count, dst);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t h;
    std::memcpy(&h, src + i * 2, 2);
    dst[i] = half_to_float(h);
  }
}

}  // namespace qb::core::embed
