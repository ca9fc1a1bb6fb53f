#include "core/embed/coarse_dots.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/async/work_pool.hpp"

namespace qb::core::embed {

namespace {

// Past this magnitude a value has no bound: products of two stay far from overflow (2^40, and
// sums of them 2^49), so a bounded pair's float sum is finite and never NaN.
constexpr double kCoarseLargest = 1048576.0;
constexpr int kCoarseCode = 127;
constexpr size_t kCoarseStride = 32;
// Rows per part when the form of many rows is made on the work pool.
constexpr size_t kCoarsePartRows = 4096;
// The outward nudge of every computed bound, far above the rounding of the double arithmetic
// that makes it (a few units in 2^-52, relative).
constexpr double kCoarseSlack = 1e-9;

struct CoarseForm {
  double scale = -1, norm = 0, error = 0;
};

// The 8-bit form of `v` into `codes` (stride bytes), its scale, its norm and the norm of what the
// form leaves out, both rounded up; scale -1 when `v` has no bound.
CoarseForm coarse_form(std::span<const float> v, size_t length, std::int8_t* codes) {
  CoarseForm form;
  if (v.size() != length) return form;
  double largest = 0;
  for (float x : v) {
    const double a = std::fabs(static_cast<double>(x));
    if (!(a <= kCoarseLargest)) return form;  // NaN too
    largest = std::max(largest, a);
  }
  const double scale = largest / kCoarseCode, per_code = largest > 0 ? kCoarseCode / largest : 0;
  double norm2 = 0, error2 = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = v[i];
    // Any code near x / scale will do (the error is of the codes as made): a product instead of
    // a division, rounded half away from zero by truncation.
    const int code = std::clamp(static_cast<int>(x * per_code + (x >= 0 ? 0.5 : -0.5)), -kCoarseCode, kCoarseCode);
    codes[i] = static_cast<std::int8_t>(code);
    const double left = x - scale * code;
    norm2 += x * x;
    error2 += left * left;
  }
  form.scale = scale;
  form.norm = std::sqrt(norm2) * (1 + kCoarseSlack);
  form.error = std::sqrt(error2) * (1 + kCoarseSlack);
  return form;
}

// The sum of a[i] * b[i] over `n` codes (a multiple of 32), a given as |a| and its signs taken
// from `signs`: the products of two codes of at most 127 in pairs stay within 16 bits.
__attribute__((target("avx2"))) std::int32_t coarse_sum_avx2(const std::uint8_t* magnitudes, const std::int8_t* signs,
                                                             const std::int8_t* b, size_t n) {
  __m256i sum = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t i = 0; i < n; i += 32) {
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudes + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(signs + i));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i pairs = _mm256_maddubs_epi16(m, _mm256_sign_epi8(v, s));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, ones));
  }
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xb1)));
}

// coarse_sum_avx2 of four rows one after another (`stride` codes apart), into sums[0..3]: the
// query's codes are loaded once for the four.
__attribute__((target("avx2"))) void coarse_sums4_avx2(const std::uint8_t* magnitudes, const std::int8_t* signs,
                                                       const std::int8_t* b, size_t n, std::int32_t* sums) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t i = 0; i < n; i += 32) {
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudes + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(signs + i));
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + n + i));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * n + i));
    const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 3 * n + i));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_sign_epi8(v0, s)), ones));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_sign_epi8(v1, s)), ones));
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_sign_epi8(v2, s)), ones));
    s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_sign_epi8(v3, s)), ones));
  }
  // The four sums side by side: pairs of lanes added until each row's is one lane.
  const __m256i h01 = _mm256_hadd_epi32(s0, s1), h23 = _mm256_hadd_epi32(s2, s3);
  const __m256i h = _mm256_hadd_epi32(h01, h23);  // per 128-bit half: rows 0..3
  const __m128i total = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), total);
}

std::int32_t coarse_sum_plain(const std::int8_t* a, const std::int8_t* b, size_t n) {
  std::int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::int32_t{a[i]} * std::int32_t{b[i]};
  return sum;
}

const bool kCoarseHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

CoarseRows::CoarseRows(std::span<const std::span<const float>> rows) {
  const size_t n = rows.size();
  const size_t length = n ? rows[0].size() : 0;
  const size_t stride = (length + kCoarseStride - 1) / kCoarseStride * kCoarseStride;
  codes_.assign(n * stride, 0);
  scale_.assign(n, -1);
  norm_.assign(n, 0);
  error_.assign(n, 0);
  auto part = [&](size_t k) {
    const size_t from = k * kCoarsePartRows, to = std::min(n, from + kCoarsePartRows);
    for (size_t r = from; r < to; ++r) {
      const CoarseForm form = coarse_form(rows[r], length, codes_.data() + r * stride);
      scale_[r] = form.scale;
      norm_[r] = form.norm;
      error_[r] = form.error;
    }
  };
  const size_t parts = (n + kCoarsePartRows - 1) / kCoarsePartRows;
  if (parts > 1)
    async::WorkPool::shared().run(parts, part);
  else if (parts == 1)
    part(0);
  parts_ = {length, stride, codes_, scale_, norm_, error_};
}

std::optional<CoarseRows> CoarseRows::in_place(const Parts& parts, std::shared_ptr<const void> keep) {
  const size_t n = parts.scale.size();
  if (parts.stride % kCoarseStride != 0 || parts.stride < parts.length ||
      parts.stride - parts.length >= kCoarseStride || parts.norm.size() != n || parts.error.size() != n ||
      parts.codes.size() / (parts.stride ? parts.stride : 1) != n || parts.codes.size() != n * parts.stride)
    return std::nullopt;
  CoarseRows form;
  form.parts_ = parts;
  form.keep_ = std::move(keep);
  return form;
}

CoarseRows::Query CoarseRows::query(std::span<const float> vector) const {
  Query q;
  const size_t length = parts_.length, stride = parts_.stride;
  q.codes.assign(stride, 0);
  const CoarseForm form = coarse_form(vector, length, q.codes.data());
  q.bounded = form.scale >= 0 && length > 0;
  q.scale = form.scale;
  q.norm = form.norm;
  q.error = form.error;
  q.magnitudes.resize(stride);
  for (size_t i = 0; i < stride; ++i) q.magnitudes[i] = static_cast<std::uint8_t>(std::abs(int{q.codes[i]}));
  return q;
}

void CoarseRows::bounds(const Query& q, size_t from, size_t to, double* low, double* high) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // dot() rounds each product and each partial sum: at most (length + 1) units of 2^-24 of the
  // sum of the products' magnitudes, itself at most the product of the norms.
  const double rounding = static_cast<double>(parts_.length + 1) * std::ldexp(1.0, -24) * 1.01;
  const Parts& p = parts_;
  for (size_t r = from; r < to; ++r) {
    const size_t at = r - from;
    if (!q.bounded || p.scale[r] < 0) {
      low[at] = -inf;
      high[at] = inf;
      continue;
    }
    const std::int8_t* codes = p.codes.data() + r * p.stride;
    const std::int32_t sum = kCoarseHasAvx2 ? coarse_sum_avx2(q.magnitudes.data(), q.codes.data(), codes, p.stride)
                                            : coarse_sum_plain(q.codes.data(), codes, p.stride);
    const double coarse = q.scale * p.scale[r] * sum;
    // q.v - q'.v' = (q - q').v + q'.(v - v'), and |q'| <= |q| + |q - q'|.
    const double left_out = q.error * p.norm[r] + (q.norm + q.error) * p.error[r];
    // Subnormal products lose up to 2^-149 each beyond the relative rounding.
    const double spread =
        (left_out + rounding * q.norm * p.norm[r] + std::fabs(coarse) * kCoarseSlack) * (1 + kCoarseSlack) + 1e-38;
    low[at] = coarse - spread;
    high[at] = coarse + spread;
  }
}

void CoarseRows::rows_reaching(const Query& q, size_t from, size_t to, double at_least,
                               std::vector<size_t>& out) const {
  const Parts& p = parts_;
  if (!q.bounded) {
    for (size_t r = from; r < to; ++r) out.push_back(r);
    return;
  }
  // The upper bound of bounds(), with what depends on the query alone worked out once.
  const double rounding = static_cast<double>(p.length + 1) * std::ldexp(1.0, -24) * 1.01;
  const double by_norm = q.error + rounding * q.norm, by_error = q.norm + q.error;
  auto reaches = [&](size_t r, std::int32_t sum) {
    if (p.scale[r] < 0) return true;
    const double coarse = q.scale * p.scale[r] * sum;
    const double spread =
        (by_norm * p.norm[r] + by_error * p.error[r] + std::fabs(coarse) * kCoarseSlack) * (1 + kCoarseSlack) + 1e-38;
    return coarse + spread >= at_least;
  };
  size_t r = from;
  if (kCoarseHasAvx2)
    for (; r + 4 <= to; r += 4) {
      std::int32_t sums[4];
      coarse_sums4_avx2(q.magnitudes.data(), q.codes.data(), p.codes.data() + r * p.stride, p.stride, sums);
      for (size_t k = 0; k < 4; ++k)
        if (reaches(r + k, sums[k])) out.push_back(r + k);
    }
  for (; r < to; ++r) {
    const std::int8_t* codes = p.codes.data() + r * p.stride;
    const std::int32_t sum = kCoarseHasAvx2 ? coarse_sum_avx2(q.magnitudes.data(), q.codes.data(), codes, p.stride)
                                            : coarse_sum_plain(q.codes.data(), codes, p.stride);
    if (reaches(r, sum)) out.push_back(r);
  }
}

}  // namespace qb::core::embed
