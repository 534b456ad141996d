// The spatial inputs of the tensor backend's network: one row per grid cell
// (row-major), by normalisation mode, with the parameters that the saved
// metadata keeps so that a reader recomputes the same rows.
//   3: pixel coordinates in [0, 1] (fill_coordinate_cache);
//   2: the plane of the cell centres' world x, y, each over its span + 1e-6;
//   0: the unit sphere's x, y, z of the centres (in degrees) mapped to [0, 1];
//   1: those x, y, z over their own minimum and span + 1e-6 (local XYZ).
// The rows are float32, computed in the order written here, clamped to [0, 1]
// where the mode normalises by a span.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorlib::encoder {

struct PlanarParams {
  double lon_min = 0, lon_span = 0, lat_min = 0, lat_span = 0;
};
struct XyzParams {
  std::array<double, 3> min{}, span{};
};

struct CoordinateCache {
  std::vector<float> rows;  // cells x dims
  std::int64_t dims = 2;
  std::optional<PlanarParams> planar;  // mode 2
  std::optional<XyzParams> xyz;        // mode 1
};

// The cache of a grid_h x grid_w grid whose cell (i, j) has its centre at
// world (c + (j + 0.5) a, f + (i + 0.5) e); the transform is unused in mode 3.
// ValueError for a mode other than 0 to 3.
CoordinateCache coordinate_cache(int mode, std::int64_t grid_h, std::int64_t grid_w, double a, double c, double e,
                                 double f);

// The line that names the mode (" -> [Mode] 2D Plane Normalization").
std::string_view coordinate_mode_line(int mode);

}  // namespace quorlib::encoder
