// A 2-D affine transform from pixel (column, row) to world (x, y):
//   x = a*col + b*row + c,   y = d*col + e*row + f.
#pragma once

#include <array>
#include <span>
#include <utility>

#include "common/grid_transform.hpp"

namespace quorlib::format {

struct Affine {
  double a = 1.0, b = 0.0, c = 0.0, d = 0.0, e = 1.0, f = 0.0;

  // Six coefficients (a..f), or nine of a row-major 3x3 matrix whose last row
  // is 0, 0, 1 (document::affine_coefficients). Throws ValueError otherwise.
  static Affine from_coefficients(std::span<const double> values);

  std::array<double, 6> to_list() const noexcept { return {a, b, c, d, e, f}; }
  std::pair<double, double> map_pixel_to_world(double col, double row) const noexcept {
    return {a * col + b * row + c, d * col + e * row + f};
  }
  // The same transform with its origin moved to pixel (col, row).
  Affine translate_pixel(double col, double row) const noexcept {
    const auto [a2, b2, c2, d2, e2, f2] = derived_grid(to_list(), col, row);
    return {a2, b2, c2, d2, e2, f2};
  }
  bool operator==(const Affine&) const = default;
};

}  // namespace quorlib::format
