// The affine transform of a grid derived from another one: a window of it,
// a resampling of it, or both.
#pragma once

#include <array>

namespace quorlib {

// Coefficients (a, b, c, d, e, f) of x = a*col + b*row + c, y = d*col + e*row + f.
using AffineCoefficients = std::array<double, 6>;

// The transform of a grid whose pixel position (i, j) is position
// (col + i * col_step, row + j * row_step) of the grid that `t` maps. The
// origin moves to t's world point of (col, row), and each column of the
// linear part is scaled by its own axis's step: (a, d) by col_step, (b, e) by
// row_step, so a rotated or sheared grid keeps its orientation. Steps of 1 give
// a plain window: a, b, d and e pass through exactly.
constexpr AffineCoefficients derived_grid(const AffineCoefficients& t, double col, double row, double col_step = 1.0,
                                          double row_step = 1.0) noexcept {
  const auto [a, b, c, d, e, f] = t;
  return {a * col_step, b * row_step, a * col + b * row + c, d * col_step, e * row_step, d * col + e * row + f};
}

}  // namespace quorlib
