// The transform of a window or a resampling of a grid, through every path that
// derives one: each must place the derived grid's pixel corners on the world
// points of the source grid positions they stand for, a rotated grid included.
// And boxes mapped through a grid's transform by every path that maps one
// (bounds of a raster, a member's box, a bbox's pixels), against GDAL's own
// geotransform arithmetic.
#include <gtest/gtest.h>
#include <gdal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "common/grid_transform.hpp"
#include "dataset/open_dataset.hpp"
#include "format/affine_transform.hpp"
#include "raster/geotiff.hpp"
#include "raster/input_probe.hpp"
#include "server/registry.hpp"
#include "viewer/export.hpp"

namespace {

using quorlib::AffineCoefficients;
namespace vw = quorlib::viewer;

// A rotated and sheared grid (x and y steps of unequal length), and a north-up one.
constexpr AffineCoefficients kRotated{1.5, -5.0, 1841001.75, -5.0, -1.5, 1144003.25};
constexpr AffineCoefficients kNorthUp{30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0};

std::array<double, 2> world(const AffineCoefficients& t, double col, double row) {
  return {t[0] * col + t[1] * row + t[2], t[3] * col + t[4] * row + t[5]};
}

struct DerivedCase {
  const char* path;
  // The derived grid's transform from the source grid's.
  std::function<AffineCoefficients(const AffineCoefficients&)> derive;
  // Derived pixel position (i, j) is source position (col + i * col_step, row + j * row_step).
  double col, row, col_step, row_step;
  double cols, rows;  // the derived grid's size, whose corners are checked
};

TEST(GridTransform, EveryPathPlacesTheDerivedGridOnTheSourceGrid) {
  const DerivedCase cases[] = {
      {"derived_grid, resampled window",
       [](const AffineCoefficients& t) { return quorlib::derived_grid(t, 3.0, 7.0, 20.0 / 7.0, 4.0); }, 3.0, 7.0,
       20.0 / 7.0, 4.0, 7.0, 5.0},
      {"Affine::translate_pixel",
       [](const AffineCoefficients& t) {
         return quorlib::format::Affine{t[0], t[1], t[2], t[3], t[4], t[5]}.translate_pixel(8.0, 2.0).to_list();
       },
       8.0, 2.0, 1.0, 1.0, 12.0, 18.0},
      {"viewer raw window",
       [](const AffineCoefficients& t) { return vw::raw_window_transform(t, vw::raw_window({{4, 6, 10, 20}}, 20, 20)); },
       4.0, 6.0, 1.0, 1.0, 6.0, 14.0},
      {"viewer picture of a region",
       [](const AffineCoefficients& t) { return vw::picture_transform(t, std::nullopt, {{4, 6, 10, 20}}, 6, 14); }, 4.0,
       6.0, 1.0, 1.0, 6.0, 14.0},
      // 400 columns sampled by 100 (step 399/99), 300 rows by 60 (step 299/59),
      // pixel centres on pixel centres.
      {"viewer rendered view",
       [](const AffineCoefficients& t) { return vw::view_transform(t, 0, 0, 400, 300, 100, 60); },
       0.5 - 0.5 * 399.0 / 99.0, 0.5 - 0.5 * 299.0 / 59.0, 399.0 / 99.0, 299.0 / 59.0, 100.0, 60.0},
      {"viewer picture of the rendered view",
       [](const AffineCoefficients& t) {
         return vw::picture_transform(t, vw::RenderedGrid{{0, 0, 400, 300}, 100, 60}, std::nullopt, 100, 60);
       },
       0.5 - 0.5 * 399.0 / 99.0, 0.5 - 0.5 * 299.0 / 59.0, 399.0 / 99.0, 299.0 / 59.0, 100.0, 60.0},
  };
  for (const auto& c : cases) {
    for (const auto& source : {kRotated, kNorthUp}) {
      const AffineCoefficients t = c.derive(source);
      for (const double i : {0.0, c.cols}) {
        for (const double j : {0.0, c.rows}) {
          const auto got = world(t, i, j);
          const auto want = world(source, c.col + i * c.col_step, c.row + j * c.row_step);
          EXPECT_NEAR(got[0], want[0], 1e-6) << c.path << " corner (" << i << ", " << j << ")";
          EXPECT_NEAR(got[1], want[1], 1e-6) << c.path << " corner (" << i << ", " << j << ")";
        }
      }
    }
  }
}

TEST(GridTransform, AWindowKeepsTheStepsExactly) {
  const AffineCoefficients t = quorlib::derived_grid(kRotated, 19.0, 5.0);
  EXPECT_EQ(t[0], kRotated[0]);
  EXPECT_EQ(t[1], kRotated[1]);
  EXPECT_EQ(t[3], kRotated[3]);
  EXPECT_EQ(t[4], kRotated[4]);
  EXPECT_EQ(quorlib::derived_grid(kRotated, 0.0, 0.0), kRotated);
}

// ------------------------------------------------ boxes through GDAL's arithmetic

using quorlib::PlaneBox;
using Geotransform = std::array<double, 6>;  // GDAL's order (c, a, b, f, d, e)

AffineCoefficients affine(const Geotransform& gt) { return quorlib::raster::affine_of_geotransform(gt); }

// The box around GDAL's images of the four corners of `box` under `gt`.
PlaneBox gdal_box(const Geotransform& gt, const PlaneBox& box) {
  std::vector<double> xs, ys;
  for (const double u : {box[0], box[2]})
    for (const double v : {box[1], box[3]}) {
      double x = 0, y = 0;
      GDALApplyGeoTransform(const_cast<double*>(gt.data()), u, v, &x, &y);
      xs.push_back(x);
      ys.push_back(y);
    }
  return {*std::min_element(xs.begin(), xs.end()), *std::min_element(ys.begin(), ys.end()),
          *std::max_element(xs.begin(), xs.end()), *std::max_element(ys.begin(), ys.end())};
}

Geotransform gdal_inverse(const Geotransform& gt) {
  Geotransform inv{};
  EXPECT_TRUE(GDALInvGeoTransform(const_cast<double*>(gt.data()), inv.data()));
  return inv;
}

struct GridCase {
  const char* name;
  Geotransform gt;
};

// North-up, south-up, a west-going x axis, rotated both ways and a sheared
// grid of 30 degrees, over 20 x 20 pixels.
const GridCase kGrids[] = {
    {"north-up", {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0}},
    {"south-up", {500000.0, 30.0, 0.0, 4200000.0, 0.0, 30.0}},
    {"x steps west", {500000.0, -30.0, 0.0, 4200000.0, 0.0, -30.0}},
    {"rotated", {1841001.75, 1.5, -5.0, 1144003.25, -5.0, -1.5}},
    {"rotated the other way", {1841001.75, 1.5, 5.0, 1144003.25, 5.0, -1.5}},
    {"turned 30 degrees", {-73215.5, 8.660254037844387, 5.0, 6201003.0, 5.0, -8.660254037844387}},
};
constexpr double kSize = 20.0;

// World boxes for a grid: around the centre of pixel (10, 10) by 15 units,
// the box of the footprint, one inside it off the centre, and one beyond it.
std::vector<PlaneBox> world_boxes(const Geotransform& gt) {
  double x = 0, y = 0;
  GDALApplyGeoTransform(const_cast<double*>(gt.data()), 10.5, 10.5, &x, &y);
  const PlaneBox footprint = gdal_box(gt, {0.0, 0.0, kSize, kSize});
  const double w = footprint[2] - footprint[0], h = footprint[3] - footprint[1];
  return {{x - 15.0, y - 15.0, x + 15.0, y + 15.0},
          footprint,
          {footprint[0] + 0.21 * w, footprint[1] + 0.33 * h, footprint[0] + 0.47 * w, footprint[1] + 0.52 * h},
          {footprint[0] - 0.1 * w, footprint[1] - 0.1 * h, footprint[2] + 0.1 * w, footprint[3] + 0.1 * h}};
}

void expect_box_near(const PlaneBox& got, const PlaneBox& want, double tolerance, const std::string& what) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
}

TEST(GridBoxes, PixelAndWorldBoxesMatchGdalsGeotransformArithmetic) {
  const PlaneBox pixel_boxes[] = {{0.0, 0.0, kSize, kSize}, {3.25, 7.5, 9.0, 8.75}, {-4.0, -2.5, 25.0, 21.0}};
  for (const GridCase& g : kGrids) {
    const AffineCoefficients t = affine(g.gt);
    for (const PlaneBox& p : pixel_boxes)
      expect_box_near(quorlib::world_box(t, p), gdal_box(g.gt, p), 1e-6, std::string(g.name) + " world box");
    const std::optional<quorlib::PixelOf> inverse = quorlib::PixelOf::of(t);
    ASSERT_TRUE(inverse) << g.name;
    const Geotransform inv = gdal_inverse(g.gt);
    for (const PlaneBox& w : world_boxes(g.gt))
      expect_box_near(quorlib::pixel_box(*inverse, w), gdal_box(inv, w), 1e-6, std::string(g.name) + " pixel box");
  }
  EXPECT_FALSE(quorlib::PixelOf::of({1, 2, 0, 2, 4, 0}));
  const double nan = std::nan("");
  EXPECT_TRUE(std::isnan(quorlib::world_box(kNorthUp, {0, 0, nan, 1})[0]));
}

// What every path reports as the bounds of a 20 x 20 raster: GDAL's corner
// (0, 0) and (20, 20) as they come for a grid along the axes (a south-up
// grid's bottom lies above its top, a west-going grid's right of its left),
// the box of the four corners for a rotated one; a collection member's box
// is the box of the four corners whatever the grid.
TEST(GridBoxes, EveryPathGivesARastersBoundsAsGdalPlacesItsCorners) {
  for (const GridCase& g : kGrids) {
    const AffineCoefficients t = affine(g.gt);
    const PlaneBox corners = gdal_box(g.gt, {0.0, 0.0, kSize, kSize});
    PlaneBox want = corners;
    if (g.gt[2] == 0.0 && g.gt[4] == 0.0) {
      GDALApplyGeoTransform(const_cast<double*>(g.gt.data()), 0.0, 0.0, &want[0], &want[3]);
      GDALApplyGeoTransform(const_cast<double*>(g.gt.data()), kSize, kSize, &want[2], &want[1]);
    }
    const std::string name = g.name;
    expect_box_near(quorlib::grid_bounds(t, kSize, kSize), want, 1e-6, name + " grid_bounds");
    expect_box_near(quorlib::raster::raster_bounds(g.gt, 20, 20), want, 1e-6, name + " raster_bounds");
    expect_box_near(quorlib::raster::affine_bounds(t, 20, 20), want, 1e-6, name + " affine_bounds");
    const auto served = quorlib::server::raster_bounds(t, kSize, kSize);
    expect_box_near({served.left, served.bottom, served.right, served.top}, want, 1e-6, name + " server bounds");
    expect_box_near(quorlib::collection::grid_bbox(t, kSize, kSize), corners, 1e-6, name + " member box");
  }
}

// A bbox's window holds every pixel whose centre GDAL places in the bbox,
// and no row or column without one; a bbox within the raster's bounds keeps
// the part inside the image, one beyond them its whole window (refused by a
// read as outside the image).
TEST(GridBoxes, ABboxWindowHoldsThePixelsWhoseCentresLieInIt) {
  namespace ds = quorlib::dataset;
  for (const GridCase& g : kGrids) {
    const AffineCoefficients t = affine(g.gt);
    const ds::Affine at{t[0], t[1], t[2], t[3], t[4], t[5]};
    const Geotransform inv = gdal_inverse(g.gt);
    const std::vector<PlaneBox> boxes = world_boxes(g.gt);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      const PlaneBox& b = boxes[k];
      const std::string what = std::string(g.name) + " box " + std::to_string(k);
      const auto w = ds::bbox_window(at, b, 20, 20);
      const PlaneBox spanned = gdal_box(inv, b);
      if (k == 3) {  // beyond the bounds: the whole window
        EXPECT_EQ(w[0], static_cast<std::int64_t>(std::floor(spanned[0]))) << what;
        EXPECT_EQ(w[1], static_cast<std::int64_t>(std::floor(spanned[1]))) << what;
        EXPECT_LT(w[0], 0) << what;
        continue;
      }
      int inside = 0;
      for (int row = 0; row < 20; ++row)
        for (int col = 0; col < 20; ++col) {
          double x = 0, y = 0;
          GDALApplyGeoTransform(const_cast<double*>(g.gt.data()), col + 0.5, row + 0.5, &x, &y);
          if (x < b[0] || x > b[2] || y < b[1] || y > b[3]) continue;
          ++inside;
          EXPECT_TRUE(col >= w[0] && col < w[0] + w[2] && row >= w[1] && row < w[1] + w[3])
              << what << ": pixel (" << row << ", " << col << ")";
        }
      EXPECT_GT(inside, 0) << what;
      const std::array<std::int64_t, 4> want{
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(spanned[0])), 0, 20),
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(spanned[1])), 0, 20),
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(spanned[2])), 0, 20),
          std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(spanned[3])), 0, 20)};
      EXPECT_EQ(w, (std::array<std::int64_t, 4>{want[0], want[1], want[2] - want[0], want[3] - want[1]})) << what;
      if (k == 1) {
        EXPECT_EQ(w, (std::array<std::int64_t, 4>{0, 0, 20, 20})) << what;  // the footprint's box
      }
    }
  }
}

// The rotated grid's pixel (10, 10): 37 pixel centres lie within 15 m of its
// centre on each axis, and the window holds them all. A box in a corner of
// the grid's bounds meets no pixel: its window lies outside the image.
TEST(GridBoxes, ARotatedGridsBboxAroundAPixelHoldsItsNeighbours) {
  namespace ds = quorlib::dataset;
  const Geotransform gt = kGrids[3].gt;
  const AffineCoefficients t = affine(gt);
  const ds::Affine at{t[0], t[1], t[2], t[3], t[4], t[5]};
  const PlaneBox bounds = gdal_box(gt, {0.0, 0.0, kSize, kSize});
  const auto corner = ds::bbox_window(at, {bounds[0], bounds[3] - 6.5, bounds[0] + 6.5, bounds[3]}, 20, 20);
  EXPECT_TRUE(corner[0] < 0 || corner[1] < 0 || corner[0] + corner[2] > 20 || corner[1] + corner[3] > 20);
  EXPECT_TRUE(corner[0] + corner[2] <= 0 || corner[1] + corner[3] <= 0 || corner[0] >= 20 || corner[1] >= 20);
  const auto w = ds::bbox_window(at, world_boxes(gt)[0], 20, 20);
  int inside = 0, held = 0;
  for (int row = 0; row < 20; ++row)
    for (int col = 0; col < 20; ++col) {
      double x = 0, y = 0;
      GDALApplyGeoTransform(const_cast<double*>(gt.data()), col + 0.5, row + 0.5, &x, &y);
      if (std::abs(x - (t[0] * 10.5 + t[1] * 10.5 + t[2])) > 15.0 || std::abs(y - (t[3] * 10.5 + t[4] * 10.5 + t[5])) > 15.0)
        continue;
      ++inside;
      held += col >= w[0] && col < w[0] + w[2] && row >= w[1] && row < w[1] + w[3];
    }
  EXPECT_EQ(inside, 37);
  EXPECT_EQ(held, 37);
}

}  // namespace

// A box drawn on pixel edges, where the pixel size is no binary fraction,
// reads the pixels between those edges: no row or column more from the
// rounding of the world places (GDAL's window of such a box is the same).
TEST(GridBoxes, ABboxOnPixelEdgesReadsThePixelsBetweenThem) {
  namespace ds = quorlib::dataset;
  struct Case {
    const char* name;
    Geotransform gt;
  };
  const Case grids[] = {
      {"0.00833 degrees", {-180.0, 1.0 / 120.0, 0.0, 90.0, 0.0, -1.0 / 120.0}},
      {"elevation grid", {5.741666666666667, 0.008333333333333333, 0.0, 50.19166666666667, 0.0, -0.008333333333333333}},
      {"28.5 m", {288790.5, 28.5, 0.0, 9120781.5, 0.0, -28.5}},
      {"89.99 m", {-2361582.2, 89.99, 0.0, 3177164.7, 0.0, -89.99}},
  };
  const std::array<int, 4> spans[] = {{30, 30, 50, 60}, {10, 5, 20, 15}, {0, 0, 7, 9}, {3, 7, 4, 8}};
  for (const Case& g : grids)
    for (const auto& [col0, row0, col1, row1] : spans) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      GDALApplyGeoTransform(const_cast<double*>(g.gt.data()), col0, row1, &x0, &y0);
      GDALApplyGeoTransform(const_cast<double*>(g.gt.data()), col1, row0, &x1, &y1);
      const AffineCoefficients t = affine(g.gt);
      const auto w = ds::bbox_window(ds::Affine{t[0], t[1], t[2], t[3], t[4], t[5]}, {x0, y0, x1, y1}, 64, 64);
      EXPECT_EQ(w, (std::array<std::int64_t, 4>{col0, row0, col1 - col0, row1 - row0}))
          << g.name << ": columns " << col0 << "-" << col1 << ", rows " << row0 << "-" << row1;
    }
}
