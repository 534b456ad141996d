/*
 * Chooses which source rows and columns a preview samples and derives its placement and printed
 * size. One stride, taken from the longer side, sets both preview dimensions; the positions are
 * then spread from the first pixel to the last, not stepped by that stride.
 */
#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/grid_transform.hpp"
#include "overview/preview.hpp"

namespace quorlib::overview {

namespace {

// `count` positions evenly spaced over [0, extent - 1], both ends included
// (the step is taken once and multiplied, the last position is exact), each
// rounded to the nearest integer with ties to even.
std::vector<std::int64_t> spread(std::int64_t extent, std::int64_t count) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(count), 0);
  // A single position stays at 0, and the division by count - 1 is avoided.
  if (count < 2) return out;
  const double stop = static_cast<double>(extent - 1);
  const double step = stop / static_cast<double>(count - 1);
  // Extent 10 and count 5 give a step of 2.25 and positions 0, 2, 4, 7, 9; 4.5 goes to the even 4.
  for (std::int64_t k = 0; k + 1 < count; ++k)
    out[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(k) * step));
  out.back() = extent - 1;
  return out;
}

}  // namespace

void check_max_dim(std::int64_t max_dim) {
  if (max_dim <= 0) throw ValueError("max_dim must be positive");
}

Sampling plan_sampling(std::int64_t height, std::int64_t width, std::int64_t max_dim) {
  check_max_dim(max_dim);
  if (height <= 0 || width <= 0)
    throw ValueError("the dataset has no pixels (" + std::to_string(height) + "x" + std::to_string(width) + ")");
  Sampling s;
  // Rounding up keeps the longer side within max_dim: 1000 x 600 with 256 gives stride 4 and 250 x
  // 150.
  const double ratio = std::ceil(static_cast<double>(std::max(height, width)) / static_cast<double>(max_dim));
  s.stride = std::max<std::int64_t>(1, static_cast<std::int64_t>(ratio));
  s.rows = (height + s.stride - 1) / s.stride;
  s.cols = (width + s.stride - 1) / s.stride;
  s.row_index = spread(height, s.rows);
  s.col_index = spread(width, s.cols);
  return s;
}

Transform preview_transform(const std::optional<Transform>& dataset, std::int64_t height, std::int64_t width,
                            std::int64_t rows, std::int64_t cols) {
  if (!dataset) return kIdentity;
  // Uses the true size ratio, not the stride: 10 columns sampled to 4 scale by 2.5 although the
  // stride is 3, so the preview covers the full extent.
  return derived_grid(*dataset, 0.0, 0.0, static_cast<double>(width) / static_cast<double>(cols),
                      static_cast<double>(height) / static_cast<double>(rows));
}

std::int64_t kilobytes(std::uint64_t bytes) {
  // Exact: bytes / 1024 has at most ten fraction bits.
  const std::uint64_t whole = bytes / 1024, rest = bytes % 1024;
  // 1536 bytes are 1.5 and give 2; 2560 are 2.5 and also give 2.
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) return static_cast<std::int64_t>(whole + 1);
  return static_cast<std::int64_t>(whole);
}

}  // namespace quorlib::overview
