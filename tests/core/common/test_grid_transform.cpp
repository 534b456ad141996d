// The transform of a window or a resampling of a grid, through every path that
// derives one: each must place the derived grid's pixel corners on the world
// points of the source grid positions they stand for, a rotated grid included.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "common/grid_transform.hpp"
#include "format/affine_transform.hpp"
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

}  // namespace
