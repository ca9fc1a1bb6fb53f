// Finding the vector pairs whose dot product reaches a threshold without summing every pair one
// by one: a blocked matrix product (OpenBLAS) gives every product at once, but in another order of
// summation than `dot`; only pairs it leaves within its rounding bound of the threshold are
// summed again by `dot`, whose value alone decides.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace qb::memory::maintain {

// Calls `visit(a, b)` (a < b, positions in `rows`) for every pair with dot(rows[a], rows[b]) >=
// threshold, in no set order.
void for_each_close_pair(std::span<const std::vector<float>* const> rows, float threshold,
                         const std::function<void(size_t, size_t)>& visit);

// Leaders in the order they were made: each row joins the first leader with dot(leader, row) >=
// threshold or becomes a leader itself. Returns, for each row, the position of its leader's row.
std::vector<size_t> leader_groups(std::span<const std::vector<float>* const> rows, float threshold);

}  // namespace qb::memory::maintain
