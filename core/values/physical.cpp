/*
 * Turns per-band lows and highs into one offset and scale per column, so a conversion is a
 * multiply, an add and, for log data, expm1. The single-value and whole-row paths repeat the same
 * arithmetic and must change together to keep giving equal results.
 */
#include "values/physical.hpp"

#include <cmath>

#include "common/errors.hpp"

namespace quorlib::values {

PhysicalConversion::PhysicalConversion(std::span<const float> dmin, std::span<const float> dmax,
                                       std::int64_t block_factor, bool log)
    : use_log(log) {
  if (dmin.size() != dmax.size()) throw ValueError("data range lows and highs differ in count");
  if (block_factor <= 0) throw ValueError("block factor must be positive");
  // Lows {0, 10}, highs {1, 30} and factor 2 give offset {0, 10, 0, 10} and scale {1, 20, 1, 20}.
  for (std::int64_t f = 0; f < block_factor; ++f)
    for (std::size_t b = 0; b < dmin.size(); ++b) {
      offset.push_back(dmin[b]);
      scale.push_back(dmax[b] - dmin[b]);
    }
}

float PhysicalConversion::apply(float v, std::int64_t column) const {
  const auto c = static_cast<std::size_t>(column);
  const float product = v * scale[c];
  float x = product + offset[c];
  if (use_log) x = std::expm1(x);
  return x;
}

void PhysicalConversion::apply_rows(std::span<float> values) const {
  const std::size_t n = offset.size();
  // Testing n first avoids a modulo by zero; without columns only an empty span passes.
  if (n == 0 ? !values.empty() : values.size() % n != 0)
    throw ValueError("the values are not whole rows of the conversion's columns");
  for (std::size_t first = 0; first < values.size(); first += n) {
    float* row = values.data() + first;
    for (std::size_t c = 0; c < n; ++c) {
      const float product = row[c] * scale[c];
      float x = product + offset[c];
      if (use_log) x = std::expm1(x);
      row[c] = x;
    }
  }
}

}  // namespace quorlib::values
