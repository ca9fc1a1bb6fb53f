#include "memory/maintain/similarity.hpp"

#include <algorithm>
#include <cmath>

#include "core/embed/embedder.hpp"
#include "core/embed/kernels.hpp"

namespace qb::memory::maintain {
namespace {

using core::embed::dot;

// Rows of one length packed one after another, with their Euclidean lengths.
struct Packed {
  size_t dim = 0;
  std::vector<float> data;
  std::vector<double> norms;
  double max_norm = 0;

  void add(const std::vector<float>& v) {
    data.insert(data.end(), v.begin(), v.end());
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    norms.push_back(std::sqrt(sum));
    max_norm = std::max(max_norm, norms.back());
  }
  const float* row(size_t i) const { return data.data() + i * dim; }
  size_t size() const { return norms.size(); }
};

// Two float sums of the same d products, in any order and with or without fused multiply-adds,
// differ by at most 2·γ(d)·Σ|a_i·b_i| <= 2·γ(d)·|a|·|b| (γ(d) ≈ d·2⁻²⁴). Twice that, plus a speck
// for underflow, is the margin below the threshold under which a pair cannot reach it.
double rounding_slack(size_t dim) { return 4.0 * static_cast<double>(dim + 2) * std::ldexp(1.0, -24); }

// The lowest product that may still reach `threshold` for a row of length `norm` against rows no
// longer than `other`. NaN and infinities make it -inf: such pairs are always summed again.
float cutoff(float threshold, double slack, double norm, double other) {
  double margin = slack * norm * other + 1e-30;
  double c = static_cast<double>(threshold) - margin;
  if (!std::isfinite(c)) return -INFINITY;
  return static_cast<float>(c) - std::abs(static_cast<float>(c)) * 1e-6f;
}

// Equal lengths (and at least one element) let the rows go through the matrix product.
bool same_length(std::span<const std::vector<float>* const> rows) {
  if (rows.empty() || rows[0]->empty()) return false;
  for (const auto* r : rows)
    if (r->size() != rows[0]->size()) return false;
  return true;
}

// out[i * nb + j] = a_i · b_j for row blocks a (na rows) and b (nb rows) of `dim` floats.
void products(const float* a, size_t na, const float* b, size_t nb, size_t dim, float* out) {
  core::embed::blas_setup();  // one thread: the pass runs beside the user's work
  core::embed::sgemm(true, static_cast<int>(na), static_cast<int>(nb), static_cast<int>(dim), 1.0f, a,
                     static_cast<int>(dim), b, static_cast<int>(dim), 0.0f, out, static_cast<int>(nb));
}

constexpr size_t kBlock = 1024;

}  // namespace

void for_each_close_pair(std::span<const std::vector<float>* const> rows, float threshold,
                         const std::function<void(size_t, size_t)>& visit) {
  const size_t n = rows.size();
  if (n < 2) return;
  if (!same_length(rows)) {
    for (size_t a = 0; a < n; ++a)
      for (size_t b = a + 1; b < n; ++b)
        if (dot(*rows[a], *rows[b]) >= threshold) visit(a, b);
    return;
  }
  Packed m;
  m.dim = rows[0]->size();
  for (const auto* r : rows) m.add(*r);
  const double slack = rounding_slack(m.dim);
  std::vector<float> block(kBlock * kBlock);
  for (size_t r0 = 0; r0 < n; r0 += kBlock) {
    const size_t nr = std::min(kBlock, n - r0);
    for (size_t c0 = r0; c0 < n; c0 += kBlock) {
      const size_t nc = std::min(kBlock, n - c0);
      products(m.row(r0), nr, m.row(c0), nc, m.dim, block.data());
      for (size_t a = 0; a < nr; ++a) {
        const float low = cutoff(threshold, slack, m.norms[r0 + a], m.max_norm);
        const float* line = block.data() + a * nc;
        for (size_t b = c0 == r0 ? a + 1 : 0; b < nc; ++b) {
          if (!(line[b] >= low)) continue;
          if (dot(*rows[r0 + a], *rows[c0 + b]) >= threshold) visit(r0 + a, c0 + b);
        }
      }
    }
  }
}

std::vector<size_t> leader_groups(std::span<const std::vector<float>* const> rows, float threshold) {
  const size_t n = rows.size();
  std::vector<size_t> leader_of(n);
  std::vector<size_t> leaders;  // row positions, in the order they were made
  auto join_from = [&](size_t row, size_t first) -> bool {
    for (size_t l = first; l < leaders.size(); ++l)
      if (dot(*rows[leaders[l]], *rows[row]) >= threshold) {
        leader_of[row] = leaders[l];
        return true;
      }
    return false;
  };
  if (!same_length(rows)) {
    for (size_t i = 0; i < n; ++i)
      if (!join_from(i, 0)) {
        leader_of[i] = i;
        leaders.push_back(i);
      }
    return leader_of;
  }
  Packed led;  // the leaders' rows, packed as they come
  led.dim = rows[0]->size();
  Packed batch;
  batch.dim = led.dim;
  const double slack = rounding_slack(led.dim);
  constexpr size_t kBatch = 256;
  std::vector<float> block;
  for (size_t r0 = 0; r0 < n; r0 += kBatch) {
    const size_t nr = std::min(kBatch, n - r0);
    const size_t known = leaders.size();  // leaders the product covers
    batch.data.clear();
    batch.norms.clear();
    for (size_t a = 0; a < nr; ++a) batch.add(*rows[r0 + a]);
    if (known) {
      block.resize(nr * known);
      products(batch.row(0), nr, led.row(0), known, led.dim, block.data());
    }
    const double known_max = led.max_norm;
    for (size_t a = 0; a < nr; ++a) {
      const size_t row = r0 + a;
      bool joined = false;
      if (known) {
        const float low = cutoff(threshold, slack, batch.norms[a], known_max);
        const float* line = block.data() + a * known;
        for (size_t l = 0; l < known && !joined; ++l) {
          if (!(line[l] >= low)) continue;
          if (dot(*rows[leaders[l]], *rows[row]) >= threshold) {
            leader_of[row] = leaders[l];
            joined = true;
          }
        }
      }
      if (!joined) joined = join_from(row, known);
      if (!joined) {
        leader_of[row] = row;
        leaders.push_back(row);
        led.add(*rows[row]);
      }
    }
  }
  return leader_of;
}

}  // namespace qb::memory::maintain
