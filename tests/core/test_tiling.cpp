/*
 * Checks how a raster series is cut into chunks, how the values of a chunk are converted, and how
 * the results are joined again. An axis is split into bounds, and a grid adds halos that are
 * clipped at the raster's edges. Frame conversion then fills a buffer of floats or halves and a
 * mask with one entry per pixel. Pooling combines the metrics of the chunks by their valid counts,
 * and a marker text tells whether a staged run has the same settings as the present one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "tiling/tiling.hpp"

namespace tiling = quorlib::tiling;
using tiling::Bounds;

struct SplitCase {
  std::int64_t length, tile;
  double threshold;
  std::vector<Bounds> expected;
};

class SplitAxis : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAxis, CoversTheAxis) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(tiling::split_axis(c.length, c.tile, c.threshold), c.expected);
}

// A remainder shorter than threshold * tile is joined to the last tile: for 920 by 300 the rest of
// 20 is below 30 and gives {600, 920}, while for 930 the rest is exactly 30 and stays a tile. A
// tile size of 0 leaves the axis whole, and an empty or negative length gives no tiles.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAxis,
    ::testing::Values(SplitCase{0, 300, 0.1, {}}, SplitCase{-5, 300, 0.1, {}}, SplitCase{500, 0, 0.1, {{0, 500}}},
                      SplitCase{300, 300, 0.1, {{0, 300}}}, SplitCase{300, 512, 0.1, {{0, 300}}},
                      SplitCase{900, 300, 0.1, {{0, 300}, {300, 600}, {600, 900}}},
                      SplitCase{1000, 300, 0.1, {{0, 300}, {300, 600}, {600, 900}, {900, 1000}}},
                      SplitCase{920, 300, 0.1, {{0, 300}, {300, 600}, {600, 920}}},
                      SplitCase{930, 300, 0.1, {{0, 300}, {300, 600}, {600, 900}, {900, 930}}},
                      SplitCase{301, 300, 0.1, {{0, 301}}}, SplitCase{3, 2, 0.6, {{0, 3}}},
                      SplitCase{3, 2, 0.1, {{0, 2}, {2, 3}}}, SplitCase{301, 300, 0.0, {{0, 300}, {300, 301}}},
                      SplitCase{5401, 1800, 0.1, {{0, 1800}, {1800, 3600}, {3600, 5401}}}));

TEST(TilingGrid, HalosAreClippedAndTimeHaloNeedsSegments) {
  // Six frames in segments of 3 and 32 by 32 pixels in tiles of 16 give 2 * 2 * 2 = 8 chunks. The
  // last two arguments are the halos in space and time: chunk (1, 1, 1) covers frames 3 to 6 and
  // pixels 16 to 32, and reaches back to 2 and 14 but not past the ends.
  const tiling::Grid g = tiling::make_grid(6, 32, 32, 16, 3, 2, 1);
  EXPECT_EQ(g.n_chunks(), 8);
  EXPECT_EQ(g.extent(0, 0, 0), (tiling::Extent{0, 4, 0, 18, 0, 18}));
  EXPECT_EQ(g.extent(1, 1, 1), (tiling::Extent{2, 6, 14, 32, 14, 32}));
  // With -1 all the frames form one segment, so the time halo has nothing to reach into and the
  // extent stays 0 to 6.
  const tiling::Grid one = tiling::make_grid(6, 32, 32, 16, -1, 2, 1);
  EXPECT_EQ(one.extent(0, 0, 1), (tiling::Extent{0, 6, 0, 18, 14, 32}));
  EXPECT_THROW(tiling::make_grid(6, 32, 32, 16, 3, -1, 0), quorlib::ValueError);
  EXPECT_THROW(tiling::make_grid(6, 32, 32, 16, 3, 0, -1), quorlib::ValueError);
}

TEST(SlabFrames, NodataScaleRangeAndNanRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Four pixels of three bands.
  std::vector<float> raw = {0, 0, 0, /**/ 0, 5, 0, /**/ 1, nan, 2, /**/ inf, 20000, 1};
  tiling::SlabRules rules;
  rules.scale = {0.5f, 0.5f, 1.0f};
  rules.nodata = 0.0f;
  std::vector<float> out(raw.size());
  std::vector<std::uint8_t> mask(4);
  tiling::convert_frame(raw, 3, rules, out, mask);
  // Pixel 0 is masked because all its bands are nodata, pixel 2 because one band is NaN. A single
  // nodata band, as in pixel 1, does not mask the pixel.
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(out[4], 2.5f);  // scaled, nodata compared before scaling
  EXPECT_EQ(out[7], 0.0f);  // NaN becomes 0
  EXPECT_EQ(out[9], std::numeric_limits<float>::max());

  std::vector<float> raw2 = {1.0f, 1.01f, 0.0f, nan};
  tiling::SlabRules range;
  // 1.01 lies outside the range and becomes NaN. Since channel NaNs are kept, a pixel is not
  // masked as long as another band is valid.
  range.valid_range = std::pair{0.0f, 1.0f};
  range.keep_channel_nan = true;
  std::vector<quorlib::Half> half(4);
  std::vector<std::uint8_t> m2(2);
  tiling::convert_frame(raw2, 2, range, half, m2);
  EXPECT_EQ(m2, (std::vector<std::uint8_t>{0, 0}));  // only some bands NaN: kept
  EXPECT_TRUE(std::isnan(quorlib::to_float(half[1])));

  std::vector<float> big = {70000.0f, -inf};
  std::vector<quorlib::Half> hb(2);
  std::vector<std::uint8_t> m3(1);
  // Both values end at the largest finite half, 65504, but the count is 1 for the two of them.
  const auto st = tiling::convert_frame(big, 2, {}, hb, m3);
  EXPECT_EQ(st.above_half_range, 1);
  EXPECT_EQ(quorlib::to_float(hb[0]), 65504.0f);
  EXPECT_EQ(quorlib::to_float(hb[1]), -65504.0f);
}

TEST(MetricsPooling, CountWeightedAndPeaks) {
  using quorlib::json::loads;
  std::vector<tiling::ChunkMetrics> chunks(3);
  chunks[0].metrics = loads(R"({"source": "a", "n_valid": 100, "bands": [{"rmse": 1.0, "mae": 1.0, "max": -2.0}]})");
  chunks[0].ranges = {{0.0, 10.0}};
  chunks[1].metrics = loads(R"({"source": "b", "n_valid": 300, "bands": [{"rmse": 3.0, "mae": 2.0, "max": 5.0}]})");
  chunks[1].ranges = {{0.0, 20.0}};
  chunks[2].metrics = loads(R"({"source": null, "n_valid": 0, "bands": [{"rmse": 9.0, "mae": 9.0, "max": 9.0}]})");
  const std::vector<std::string> names;
  const auto p = tiling::pool_metrics(chunks, names);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->bands.size(), 1u);
  // The squares are weighted by the valid counts: (100 * 1 + 300 * 9) / 400 = 7. The mean error is
  // (100 * 1 + 300 * 2) / 400 = 1.75. The third chunk has no valid pixels, so its nines do not
  // count.
  EXPECT_DOUBLE_EQ(p->bands[0].rmse, std::sqrt(7.0));
  EXPECT_DOUBLE_EQ(p->bands[0].mae, 1.75);
  EXPECT_EQ(p->bands[0].max, 5.0);
  EXPECT_EQ(p->bands[0].n_valid, 400);
  EXPECT_EQ(p->bands[0].band, "B1");
  // The chunks name different sources, so the pooled result names none.
  EXPECT_TRUE(p->source.is_null());
  // The peak is the wider of the chunk ranges, 20 rather than 10.
  EXPECT_DOUBLE_EQ(*p->bands[0].psnr, 20.0 * std::log10(20.0 / std::sqrt(7.0)));
  const std::string text = tiling::metrics_sidecar_text(*p, std::nullopt);
  EXPECT_EQ(text.substr(0, 24), "{\n  \"unit\": \"physical\",\n");
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(tiling::pool_metrics({}, names));
}

TEST(StagingMarker, FingerprintRoundTrips) {
  tiling::RunFingerprint fp;
  fp.input = "/data/in";
  fp.H = 10;
  fp.row_bounds = {{0, 10}};
  const std::string text = tiling::marker_text(fp);
  EXPECT_TRUE(tiling::marker_matches(text, fp));
  // The input and the height are unchanged; a different split of the rows alone must make the
  // marker stale.
  fp.row_bounds = {{0, 5}, {5, 10}};
  EXPECT_FALSE(tiling::marker_matches(text, fp));
  EXPECT_FALSE(tiling::marker_matches("not json", fp));
}
