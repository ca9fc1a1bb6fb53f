// Rows of floats in an 8-bit form that bounds each dot product with them, as dot() sums it,
// without reading the floats: a search over many rows that needs only the products above some
// value (or the few largest) sums the 8-bit form of every row, a quarter of the bytes and no
// chain of float additions, and dot() only for the rows whose bound does not rule them out.
// The bound is an enclosure, never an estimate: for each row the 8-bit form's error and the
// float sum's own rounding are both accounted for, so the rows a caller keeps and the values it
// sums for them are those of the full computation, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qb::core::embed {

class CoarseRows {
 public:
  // The rows' 8-bit form. A row of another length than the first row's, or with a value that is
  // not finite or is past 2^20 in magnitude, has no bound (exact only). The rows are read, not
  // kept. Shared out on the work pool when there are many.
  explicit CoarseRows(std::span<const std::span<const float>> rows);
  CoarseRows(CoarseRows&&) = default;
  CoarseRows& operator=(CoarseRows&&) = default;

  // The form's parts, as a file keeps them.
  struct Parts {
    size_t length = 0;                           // the floats of a bounded row
    size_t stride = 0;                           // codes per row: length rounded up to a multiple of 32
    std::span<const std::int8_t> codes;          // rows * stride
    std::span<const double> scale, norm, error;  // one of each per row; scale -1: no bound
  };
  Parts parts() const { return parts_; }
  // The form of parts made by parts() and kept elsewhere (`keep` holds them), read in place;
  // nothing when their sizes do not fit together.
  static std::optional<CoarseRows> in_place(const Parts& parts, std::shared_ptr<const void> keep);

  // One vector in the same form, to be bounded against the rows.
  struct Query {
    std::vector<std::int8_t> codes;        // padded with zeros to the rows' stride
    std::vector<std::uint8_t> magnitudes;  // |codes|
    double scale = 0, norm = 0, error = 0;
    bool bounded = false;  // false: of another length than the rows, or with such a value
  };
  Query query(std::span<const float> vector) const;

  size_t size() const { return parts_.scale.size(); }
  // Whether dot() with row `r` has a bound at all.
  bool bounded(size_t r) const { return parts_.scale[r] >= 0; }
  // For rows [from, to): low[r - from] <= dot(q, row r) <= high[r - from], for every bounded row
  // against a bounded query; the others get -inf and +inf.
  void bounds(const Query& q, size_t from, size_t to, double* low, double* high) const;
  // The rows of [from, to) whose dot() with q may reach `at_least`, in order, added to `out`:
  // those whose upper bound does, and every row without one.
  void rows_reaching(const Query& q, size_t from, size_t to, double at_least, std::vector<size_t>& out) const;

 private:
  CoarseRows() = default;
  Parts parts_;
  std::vector<std::int8_t> codes_;
  std::vector<double> scale_, norm_, error_;
  std::shared_ptr<const void> keep_;
};

}  // namespace qb::core::embed
