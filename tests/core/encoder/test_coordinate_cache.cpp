/*
 * Checks the coordinate rows built for a small grid in modes 0 to 3, and that modes outside that
 * range are refused. The tests share one grid through cache_of, so the expected numbers all follow
 * from its corner and cell size. Rows are flat, one group of dims floats per cell, with x running
 * fastest over the cells.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/errors.hpp"
#include "encoder/coordinate_cache.hpp"

namespace enc = quorlib::encoder;

namespace {

// A 2 x 3 grid of 0.01-degree cells whose corner is at (10, 50), north up.
constexpr double kA = 0.01, kC = 10.0, kE = -0.01, kF = 50.0;

enc::CoordinateCache cache_of(int mode) { return enc::coordinate_cache(mode, 2, 3, kA, kC, kE, kF); }

TEST(CoordinateCache, PixelCoordinatesAreCellCentres) {
  const auto c = cache_of(3);
  EXPECT_EQ(c.dims, 2);
  // Pairs of (x + 0.5) / 3 and (y + 0.5) / 2: the first cell gives 1/6 and 0.25.
  EXPECT_EQ(c.rows, (std::vector<float>{1 / 6.f, 0.25f, 0.5f, 0.25f, 5 / 6.f, 0.25f, 1 / 6.f, 0.75f, 0.5f, 0.75f,
                                        5 / 6.f, 0.75f}));
  EXPECT_FALSE(c.planar || c.xyz);
}

TEST(CoordinateCache, PlaneSpansTheCentresAndKeepsItsParameters) {
  const auto c = cache_of(2);
  ASSERT_TRUE(c.planar);
  // The first centre, 10 + 0.5 * 0.01; the lowest latitude is 50 - 1.5 * 0.01 = 49.985.
  EXPECT_DOUBLE_EQ(c.planar->lon_min, 10.005);
  EXPECT_NEAR(c.planar->lon_span, 0.02 + 1e-6, 1e-12);
  EXPECT_DOUBLE_EQ(c.planar->lat_min, 49.985);
  EXPECT_NEAR(c.planar->lat_span, 0.01 + 1e-6, 1e-12);
  ASSERT_EQ(c.rows.size(), 12U);
  // x runs west to east over each row; y is 1 on the first (northern) row: the latitude falls with the row.
  EXPECT_FLOAT_EQ(c.rows[0], 0.0f);
  EXPECT_NEAR(c.rows[2], 0.5f, 1e-4);
  EXPECT_NEAR(c.rows[4], 1.0f, 2e-4);  // the span carries 1e-6 more
  EXPECT_NEAR(c.rows[1], 1.0f, 2e-4);
  // Index 7 is the y of the fourth cell, the first of the southern row.
  EXPECT_FLOAT_EQ(c.rows[7], 0.0f);
  for (float v : c.rows) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(CoordinateCache, SphereAndLocalXyz) {
  const auto sphere = cache_of(0), local = cache_of(1);
  EXPECT_EQ(sphere.dims, 3);
  EXPECT_FALSE(sphere.xyz);
  const double lat = (kF + 0.5 * kE) * std::numbers::pi / 180, lon = (kC + 0.5 * kA) * std::numbers::pi / 180;
  // Unit-sphere coordinates lie in [-1, 1]; (v + 1) / 2 moves them into [0, 1].
  EXPECT_NEAR(sphere.rows[0], (std::cos(lat) * std::cos(lon) + 1) / 2, 1e-6);
  EXPECT_NEAR(sphere.rows[2], (std::sin(lat) + 1) / 2, 1e-6);
  ASSERT_TRUE(local.xyz);
  for (std::size_t d = 0; d < 3; ++d) EXPECT_GT(local.xyz->span[d], 0.0);
  float lo = 1, hi = 0;
  for (float v : local.rows) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_FLOAT_EQ(lo, 0.0f);
  EXPECT_GT(hi, 0.5f);
  EXPECT_LE(hi, 1.0f);
}

TEST(CoordinateCache, RefusesOtherModes) {
  EXPECT_THROW(enc::coordinate_cache(4, 2, 3, kA, kC, kE, kF), quorlib::ValueError);
  EXPECT_THROW(enc::coordinate_cache(-1, 2, 3, kA, kC, kE, kF), quorlib::ValueError);
  EXPECT_EQ(enc::coordinate_mode_line(2), " -> [Mode] 2D Plane Normalization");
}

}  // namespace
