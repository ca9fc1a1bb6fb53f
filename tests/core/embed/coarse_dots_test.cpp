// The 8-bit form of rows of floats: its bounds hold every dot() they stand for, on rows made to
// sit near one another (where a threshold cuts through them) and at the edges of the form, and
// the rows it leaves open include every row that reaches a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/embed/coarse_dots.hpp"
#include "core/embed/embedder.hpp"

namespace qb::core::embed {
namespace {

constexpr size_t kCoarseTestLength = 384;

std::vector<float> unit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

// Rows around a few centres, so that many pairs are near 0.82, then rows at the form's edges,
// then rows it has no bound for (kept apart, as `unbounded` says).
struct CoarseFixture {
  std::vector<std::vector<float>> rows;
  std::vector<bool> unbounded;
  std::vector<std::span<const float>> spans() const { return {rows.begin(), rows.end()}; }
};

CoarseFixture coarse_fixture() {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  CoarseFixture f;
  auto add = [&](std::vector<float> v, bool unbounded = false) {
    f.rows.push_back(std::move(v));
    f.unbounded.push_back(unbounded);
  };
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 4; ++c) {
    std::vector<float> v(kCoarseTestLength);
    for (float& x : v) x = normal(gen);
    centres.push_back(unit(v));
  }
  for (int i = 0; i < 600; ++i) {
    const auto& centre = centres[static_cast<size_t>(i) % centres.size()];
    const float spread = 0.02f * static_cast<float>(i % 30);  // from copies to far apart
    std::vector<float> v(kCoarseTestLength);
    for (size_t k = 0; k < v.size(); ++k) v[k] = centre[k] + spread * normal(gen);
    add(unit(v));
  }
  add(centres[0]);                                     // the very centre: products of itself
  add(std::vector<float>(kCoarseTestLength, 0.0f));    // all zero
  std::vector<float> tiny(kCoarseTestLength, 1e-30f);  // products below the smallest float
  tiny[3] = -3e-38f;
  add(tiny);
  std::vector<float> large(kCoarseTestLength, -1048576.0f);  // the largest magnitude with a bound
  large[0] = 1000.5f;
  add(large);
  std::vector<float> spike(kCoarseTestLength, 1e-4f);  // one value carries the scale
  spike[100] = 1.0f;
  add(spike);
  std::vector<float> nan = centres[1];
  nan[7] = std::numeric_limits<float>::quiet_NaN();
  add(nan, true);
  std::vector<float> inf = centres[2];
  inf[8] = -std::numeric_limits<float>::infinity();
  add(inf, true);
  std::vector<float> huge = centres[3];
  huge[9] = 1048577.0f;
  add(huge, true);
  add(std::vector<float>(centres[0].begin(), centres[0].begin() + 100), true);  // shorter
  return f;
}

TEST(CoarseRows, BoundsHoldEveryDotOfTheFullSum) {
  const CoarseFixture f = coarse_fixture();
  const CoarseRows coarse(f.spans());
  ASSERT_EQ(coarse.size(), f.rows.size());
  for (size_t r = 0; r < f.rows.size(); ++r) EXPECT_EQ(coarse.bounded(r), !f.unbounded[r]) << r;

  std::vector<double> low(f.rows.size()), high(f.rows.size());
  size_t close = 0, pairs = 0;
  // Every row as the query (the unbounded ones too), against every row.
  for (size_t q = 0; q < f.rows.size(); ++q) {
    const CoarseRows::Query query = coarse.query(f.rows[q]);
    EXPECT_EQ(query.bounded, !f.unbounded[q]) << q;
    coarse.bounds(query, 0, f.rows.size(), low.data(), high.data());
    for (size_t r = 0; r < f.rows.size(); ++r) {
      const double d = dot(f.rows[q], f.rows[r]);
      if (f.unbounded[q] || f.unbounded[r]) {
        EXPECT_EQ(low[r], -std::numeric_limits<double>::infinity()) << q << " " << r;
        EXPECT_EQ(high[r], std::numeric_limits<double>::infinity()) << q << " " << r;
        continue;
      }
      ASSERT_LE(low[r], d) << q << " " << r;
      ASSERT_GE(high[r], d) << q << " " << r;
      ++pairs;
      if (std::fabs(f.rows[q][0]) <= 1 && std::fabs(f.rows[r][0]) <= 1 && high[r] - low[r] < 0.05) ++close;
    }
  }
  // Of unit rows the bound is narrow: it rules out nearly every pair far from a threshold.
  EXPECT_GT(close, pairs * 9 / 10);
}

TEST(CoarseRows, RowsReachingKeepEveryRowThatReachesInOrder) {
  const CoarseFixture f = coarse_fixture();
  const CoarseRows coarse(f.spans());
  struct Case {
    size_t query;
    float at_least;
    size_t from, to;  // to 0: every row
  };
  const std::vector<Case> cases = {
      {0, 0.82f, 0, 0},   {1, 0.82f, 0, 0},   {599, 0.9f, 0, 0},  {600, 0.82f, 3, 0},  // the centre, odd start
      {5, 0.5f, 1, 598},  {7, -1.0f, 0, 0},   {2, 2.0f, 0, 0},    {605, 0.82f, 0, 0},  // the NaN row as query
      {608, 0.82f, 0, 0}, {603, 1e-3f, 0, 0}, {604, 0.82f, 5, 0},                      // short, large, spike
  };
  for (const Case& c : cases) {
    const size_t to = c.to ? c.to : f.rows.size();
    std::vector<size_t> open;
    coarse.rows_reaching(coarse.query(f.rows[c.query]), c.from, to, c.at_least, open);
    std::vector<size_t> reaching;
    for (size_t r = c.from; r < to; ++r)
      if (dot(f.rows[c.query], f.rows[r]) >= c.at_least) reaching.push_back(r);
    EXPECT_TRUE(std::is_sorted(open.begin(), open.end())) << c.query;
    EXPECT_TRUE(std::includes(open.begin(), open.end(), reaching.begin(), reaching.end())) << c.query;
    for (size_t r = c.from; r < to; ++r)
      if (f.unbounded[r] || f.unbounded[c.query]) {
        EXPECT_TRUE(std::binary_search(open.begin(), open.end(), r)) << r;
      }
    for (size_t r : open) {
      EXPECT_TRUE(r >= c.from && r < to) << r;
    }
  }
  // Far above every product of unit rows only the rows without a bound stay open (and the row
  // of the largest values, whose bound is as wide as its norm makes it).
  std::vector<size_t> open;
  coarse.rows_reaching(coarse.query(f.rows[0]), 0, f.rows.size(), 1.5, open);
  std::erase(open, size_t{603});
  EXPECT_EQ(open, (std::vector<size_t>{605, 606, 607, 608}));
}

TEST(CoarseRows, AFormReadInPlaceBoundsAsTheFormMade) {
  const CoarseFixture f = coarse_fixture();
  const CoarseRows made(f.spans());
  const CoarseRows::Parts parts = made.parts();
  std::optional<CoarseRows> in_place = CoarseRows::in_place(parts, nullptr);
  ASSERT_TRUE(in_place);
  std::vector<double> low(f.rows.size()), high(f.rows.size()), low2(f.rows.size()), high2(f.rows.size());
  made.bounds(made.query(f.rows[9]), 0, f.rows.size(), low.data(), high.data());
  in_place->bounds(in_place->query(f.rows[9]), 0, f.rows.size(), low2.data(), high2.data());
  EXPECT_EQ(low, low2);
  EXPECT_EQ(high, high2);

  // Parts whose sizes do not fit together.
  std::vector<CoarseRows::Parts> wrong(5, parts);
  wrong[0].stride = parts.stride + 1;   // not a multiple of 32
  wrong[1].stride = parts.stride + 32;  // rows farther apart than their length needs
  wrong[2].codes = parts.codes.first(parts.codes.size() - 1);
  wrong[3].norm = parts.norm.first(parts.norm.size() - 1);
  wrong[4].length = parts.stride + 1;  // rows longer than their place
  for (size_t i = 0; i < wrong.size(); ++i) EXPECT_FALSE(CoarseRows::in_place(wrong[i], nullptr)) << i;

  const CoarseRows none(std::span<const std::span<const float>>{});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.query(f.rows[0]).bounded);
}

}  // namespace
}  // namespace qb::core::embed
