// Figures of repeated runs: the median and the spread (slowest minus fastest) of each series.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qb::bench {

struct Samples {
  std::map<std::string, std::vector<double>> ms;
  void add(const std::string& name, double value) { ms[name].push_back(value); }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static double spread(const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
  }
};

}  // namespace qb::bench
