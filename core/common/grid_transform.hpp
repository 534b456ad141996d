// The affine transform of a grid derived from another one (a window of it,
// a resampling of it, or both), and boxes mapped through a grid's transform.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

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

// A box (x0, y0, x1, y1) of a plane, of pixel positions (col, row) or of
// world coordinates (x, y), as the lowest and highest of each axis.
using PlaneBox = std::array<double, 4>;

// The world point (x, y) of pixel position (col, row) under `t`.
constexpr std::array<double, 2> world_of(const AffineCoefficients& t, double col, double row) noexcept {
  return {t[0] * col + t[1] * row + t[2], t[3] * col + t[4] * row + t[5]};
}

// The inverse of a transform: the pixel position (col, row) of a world point
// (x, y). The point is taken relative to the transform's origin before the
// linear part is inverted, so an origin far from zero costs no digits of the
// position.
class PixelOf {
 public:
  // None when `t` is not invertible (a determinant of zero or not finite).
  static std::optional<PixelOf> of(const AffineCoefficients& t) noexcept {
    const double det = t[0] * t[4] - t[1] * t[3];
    if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
    return PixelOf(t, det);
  }
  std::array<double, 2> operator()(double x, double y) const noexcept {
    const double u = x - t_[2], v = y - t_[5];
    return {(t_[4] * u - t_[1] * v) / det_, (-t_[3] * u + t_[0] * v) / det_};
  }

 private:
  PixelOf(const AffineCoefficients& t, double det) noexcept : t_(t), det_(det) {}
  AffineCoefficients t_;
  double det_;
};

// The box around the images of the four corners of `box` under `map`, a
// callable from (x, y) to a point: under an affine map, the box that holds
// the image of the whole box, whatever its rotation or the signs of its
// steps. A corner that maps to NaN makes the box NaN.
template <class Map>
PlaneBox box_through(const PlaneBox& box, const Map& map) {
  const std::array<double, 2> corners[4] = {map(box[0], box[1]), map(box[2], box[1]), map(box[0], box[3]),
                                            map(box[2], box[3])};
  constexpr double kInf = std::numeric_limits<double>::infinity();
  PlaneBox out{kInf, kInf, -kInf, -kInf};
  for (const auto& [x, y] : corners) {
    if (std::isnan(x) || std::isnan(y)) return {x + y, x + y, x + y, x + y};
    out = {std::min(out[0], x), std::min(out[1], y), std::max(out[2], x), std::max(out[3], y)};
  }
  return out;
}

// The world box (xmin, ymin, xmax, ymax) that a box of pixel positions
// covers under `t`.
inline PlaneBox world_box(const AffineCoefficients& t, const PlaneBox& pixels) {
  return box_through(pixels, [&t](double col, double row) { return world_of(t, col, row); });
}

// The box of pixel positions (col0, row0, col1, row1) that a world box
// covers, through a transform's inverse.
inline PlaneBox pixel_box(const PixelOf& inverse, const PlaneBox& world) { return box_through(world, inverse); }

// The bounds (left, bottom, right, top) of a grid of width x height pixels
// under `t`. A grid whose axes run along x and y (b = d = 0) keeps its edges
// as its transform gives them, unreordered: (c, f + e * height, c + a *
// width, f), so a south-up grid (e > 0) has a bottom above its top. A rotated
// or sheared grid has the box around its four corners.
inline PlaneBox grid_bounds(const AffineCoefficients& t, double width, double height) {
  const auto [a, b, c, d, e, f] = t;
  if (b == 0.0 && d == 0.0) return {c, f + e * height, c + a * width, f};
  return world_box(t, {0.0, 0.0, width, height});
}

}  // namespace quorlib
