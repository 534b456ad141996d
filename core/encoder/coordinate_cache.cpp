/*
 * Builds the network's spatial input rows for a grid and a normalisation mode. coordinate_cache
 * checks the mode and sizes the zeroed row buffer, then one filler writes it through a raw pointer
 * in row-major order, so the sizing has to come first. Modes 1 and 2 also leave the parameters a
 * reader needs to recompute the rows.
 */
#include "encoder/coordinate_cache.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/prepare.hpp"

namespace quorlib::encoder {
namespace {

// `count` evenly spaced float32 values from `from` to `to`, clamped to [0, 1].
std::vector<float> clamped_line(double from, double to, std::int64_t count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  const float f0 = static_cast<float>(from), f1 = static_cast<float>(to);
  // One value alone would divide by zero here, so its step is 0; 5 values from 0 to 1 step by
  // 0.25.
  const float step = count > 1 ? (f1 - f0) / static_cast<float>(count - 1) : 0.0f;
  for (std::int64_t i = 0; i < count; ++i)
    v[static_cast<std::size_t>(i)] = std::clamp(f0 + step * static_cast<float>(i), 0.0f, 1.0f);
  return v;
}

// With a = 10, c = 0 and w = 4 the centres run from 5 to 35, so lon_min is 5 and lon_span
// 30.000001. A negative e makes lat_start the larger end, and ys then falls from about 1 to 0 down
// the rows.
void planar(CoordinateCache& out, std::int64_t h, std::int64_t w, double a, double c, double e, double f) {
  const double lon_start = c + 0.5 * a, lat_start = f + 0.5 * e;
  const double lon_end = c + (static_cast<double>(w) - 0.5) * a, lat_end = f + (static_cast<double>(h) - 0.5) * e;
  const double lon_min = std::min(lon_start, lon_end), lon_max = std::max(lon_start, lon_end);
  const double lat_min = std::min(lat_start, lat_end), lat_max = std::max(lat_start, lat_end);
  // The added 1e-6 keeps the divisor above zero for a single row or column.
  const double lon_span = (lon_max - lon_min) + 1e-6, lat_span = (lat_max - lat_min) + 1e-6;
  out.planar = PlanarParams{lon_min, lon_span, lat_min, lat_span};
  const auto xs = clamped_line((lon_start - lon_min) / lon_span, (lon_end - lon_min) / lon_span, w);
  const auto ys = clamped_line((lat_start - lat_min) / lat_span, (lat_end - lat_min) / lat_span, h);
  float* dst = out.rows.data();
  for (std::int64_t i = 0; i < h; ++i)
    for (std::int64_t j = 0; j < w; ++j) {
      *dst++ = xs[static_cast<std::size_t>(j)];
      *dst++ = ys[static_cast<std::size_t>(i)];
    }
}

void spherical(CoordinateCache& out, int mode, std::int64_t h, std::int64_t w, double a, double c, double e,
               double f) {
  constexpr float deg = static_cast<float>(std::numbers::pi / 180.0);
  float* dst = out.rows.data();
  for (std::int64_t i = 0; i < h; ++i) {
    // The centre is narrowed to float32 before the conversion to radians; another order could
    // change the last bits of the rows.
    const float lat = static_cast<float>(f + (static_cast<double>(i) + 0.5) * e) * deg;
    for (std::int64_t j = 0; j < w; ++j) {
      const float lon = static_cast<float>(c + (static_cast<double>(j) + 0.5) * a) * deg;
      *dst++ = std::cos(lat) * std::cos(lon);
      *dst++ = std::cos(lat) * std::sin(lon);
      *dst++ = std::sin(lat);
    }
  }
  std::vector<float>& v = out.rows;
  const std::size_t n = v.size() / 3;
  // The bounds -1 and 1 are fixed, so no parameters are stored: 0.5 becomes 0.75.
  if (mode == 0) {
    for (float& x : v) x = (x + 1.0f) * 0.5f;
    return;
  }
  XyzParams p;
  std::array<double, 3> hi{-INFINITY, -INFINITY, -INFINITY};
  p.min = {INFINITY, INFINITY, INFINITY};
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t d = 0; d < 3; ++d) {
      p.min[d] = std::min(p.min[d], static_cast<double>(v[k * 3 + d]));
      hi[d] = std::max(hi[d], static_cast<double>(v[k * 3 + d]));
    }
  // The stored parameters stay double while the rows use these float32 copies, so a reader has to
  // narrow them too to get equal rows.
  std::array<float, 3> mins{}, spans{};
  for (std::size_t d = 0; d < 3; ++d) {
    p.span[d] = (hi[d] - p.min[d]) + 1e-6;
    mins[d] = static_cast<float>(p.min[d]);
    spans[d] = static_cast<float>(p.span[d]);
  }
  out.xyz = p;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t d = 0; d < 3; ++d) v[k * 3 + d] = std::clamp((v[k * 3 + d] - mins[d]) / spans[d], 0.0f, 1.0f);
}

}  // namespace

CoordinateCache coordinate_cache(int mode, std::int64_t grid_h, std::int64_t grid_w, double a, double c, double e,
                                 double f) {
  if (mode < 0 || mode > 3) throw ValueError("norm_mode must be 0, 1, 2 or 3, not " + std::to_string(mode));
  CoordinateCache out;
  out.dims = mode >= 2 ? 2 : 3;
  // Negative sizes count as zero. A 100 x 200 grid in mode 2 has 20000 cells and 40000 floats.
  const std::int64_t cells = checked_size({std::max<std::int64_t>(grid_h, 0), std::max<std::int64_t>(grid_w, 0)},
                                          "coordinate cache");
  out.rows.assign(static_cast<std::size_t>(checked_size({cells, out.dims}, "coordinate cache")), 0.0f);
  if (mode == 3)
    fill_coordinate_cache(grid_h, grid_w, out.rows);
  else if (mode == 2)
    planar(out, grid_h, grid_w, a, c, e, f);
  else
    spherical(out, mode, grid_h, grid_w, a, c, e, f);
  return out;
}

// Modes 0 and 1 share the last line; the mode is not checked here.
std::string_view coordinate_mode_line(int mode) {
  if (mode == 3) return " -> [Mode] Pixel Coordinates Normalization (0-1)";
  if (mode == 2) return " -> [Mode] 2D Plane Normalization";
  return " -> [Mode] 3D Spherical";
}

}  // namespace quorlib::encoder
