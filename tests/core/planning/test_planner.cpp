// Sizing formulas, the planner's choices on worked inputs, and the report.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "planning/planner.hpp"

using namespace quorlib::planning;
namespace json = quorlib::json;
using quorlib::dates::DateTime;

namespace {

// Builds a probe of one file per frame with daily dates from 2024-01-01. It sets no sampled
// minimum, maximum or counts, so a plan made from it has to judge the values by dtype alone unless
// the test fills them in.
ProbeSummary input(std::int64_t h, std::int64_t w, std::int64_t t, std::int64_t bands, std::string dtype = "uint16") {
  ProbeSummary p;
  p.input_folder = "/data/scene";
  p.n_files = t;
  p.height = h;
  p.width = w;
  p.frames = t;
  p.n_bands = bands;
  p.dtype = std::move(dtype);
  // The step is one day in microseconds, so adding it crosses month ends correctly: 73 frames run
  // from 2024-01-01 to 2024-03-13.
  for (std::int64_t i = 0; i < t; ++i)
    p.dates.push_back(DateTime::from_microseconds(DateTime{2024, 1, 1}.to_microseconds() + i * 86'400'000'000LL));
  return p;
}

// A small input of `dtype` whose value sample reached `max`, `in_unit` of
// its `count` values in [0, 1] after scaling.
ProbeSummary sampled(const char* dtype, double max, std::optional<std::int64_t> count,
                     std::optional<std::int64_t> in_unit) {
  // Two bands, so residual_threshold comes out as a list rather than a single number. Empty counts
  // stand for a probe record that lacks them.
  ProbeSummary p = input(40, 30, 3, 2, dtype);
  p.sampled_min = 0;
  p.sampled_max = max;
  p.sampled_count = count;
  p.sampled_in_unit = in_unit;
  return p;
}

std::int64_t i64(const json::Object& o, const char* k) { return o.at(k).as_int(); }
double real(const json::Object& o, const char* k) { return o.at(k).as_double(); }

}  // namespace

// The total is features times the sum over levels of min(2^hash, resolution^dims). In the first
// row the resolutions are 16, 24, 36 and 54, giving 4096 + 13824 + 46656 + 65536, the last capped
// from 157464 at 2^16; times 2 features that is 260224. No levels, or a negative number of them,
// gives 0.
TEST(PlannerFormulas, HashGridParameters) {
  const struct { std::int64_t base; double scale; std::int64_t levels, hash, features, dims, want; } cases[] = {
      {16, 1.5, 4, 16, 2, 3, 260224},
      {16, 1.5, 0, 16, 2, 3, 0},
      {16, 1.5, -3, 16, 2, 3, 0},
      {5, 0.5, 1, 20, 1, 1, 5},
      {5, 0.5, 2, 20, 1, 1, 5 + 2},       // 2.5 counts as 2 cells
      {7, 0.5, 2, 20, 1, 1, 7 + 4},       // 3.5 counts as 4 cells
      {1, 0.25, 3, 20, 1, 2, 1 + 1 + 1},  // resolutions below one count as one
      {2500, 1.0, 1, 40, 1, 3, 15'625'000'000},
      {64, 1.0, 1'000'000, 10, 1, 2, 1'024'000'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_hash_params(c.base, c.scale, c.levels, c.hash, c.features, c.dims), c.want)
        << c.base << " " << c.scale << " " << c.levels;
  // Already the first level needs 2^60 entries times 1000 features, which does not fit in 64 bits.
  // The count must be refused, not wrapped to a small or negative number.
  EXPECT_THROW(count_hash_params(1 << 20, 2.0, 2, 62, 1000, 3), quorlib::ValueError);
}

// The result is the exponent of the smallest power-of-two table that holds the finest level's
// cells at the allowed collision ratio, within limits.
TEST(PlannerFormulas, HashSizeForCollisionRatio) {
  // First row: the finest resolution is 16 * 1.5^7, about 273, so two dimensions have about 74700
  // cells and need 2^17 entries. Doubling the ratio saves one bit, as 23 against 22 shows. The
  // second row needs only 12 bits but gets the minimum of 16, and the last shows that this minimum
  // also wins over a cap of 10.
  const struct { double base, scale; std::int64_t levels, dims; double ratio; std::int64_t cap, want; } cases[] = {
      {16, 1.5, 8, 2, 1.0, 25, 17}, {16, 1.0, 1, 3, 1.0, 25, 16}, {64, 1.3967, 12, 2, 1.0, 25, 23},
      {64, 1.3967, 12, 2, 2.0, 25, 22}, {64, 2.0, 16, 3, 1.0, 25, 25}, {64, 2.0, 16, 3, 1.0, 10, 16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(solve_hash_size_for_collision_ratio(c.base, c.scale, c.levels, c.dims, c.ratio, c.cap), c.want);
  // A ratio below 1 is a caller's error and is reported, not raised to 1.
  try {
    solve_hash_size_for_collision_ratio(16, 1.5, 8, 2, 0.5);
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "max_collision_ratio must be >= 1.0");
  }
}

TEST(PlannerFormulas, DecoderThresholdMemory) {
  // Weights and biases add up as 80 * 64 + 64 = 5184 for the input layer, three times 64 * 64 + 64
  // = 4160, and 64 * 10 + 10 = 650 for the output, in total 18314.
  EXPECT_EQ(decoder_params(64, 3, 80, 10), 18314);
  // Each limit belongs to the lower tier: exactly 100 million values still get 0.005, and one more
  // moves to 0.02.
  const struct { std::int64_t values; double want; } thresholds[] = {
      {0, 0.005}, {100'000'000, 0.005}, {100'000'001, 0.02}, {1'000'000'000, 0.02},
      {1'000'000'001, 0.05}, {5'000'000'000, 0.05}, {5'000'000'001, 0.1}};
  for (const auto& c : thresholds) EXPECT_DOUBLE_EQ(residual_threshold_for(c.values), c.want) << c.values;
  // Going from 0 to 2^30 parameters adds exactly 24 GB, so a parameter costs 24 bytes. Block
  // counts of 0 and -4 give the same estimate, so a bad count cannot push it below that of an
  // empty one.
  const struct { std::int64_t params, block, bands; double want; } mem[] = {
      {0, 1, 3, 2.15}, {0, 16, 10, 6.0}, {1073741824, 1, 3, 26.15}, {0, 0, 3, 2.05}, {0, -4, 3, 2.05}};
  for (const auto& c : mem) EXPECT_NEAR(estimate_gpu_mem_gb(c.params, c.block, c.bands), c.want, 1e-12);
  // No free memory is reported here, which goes with the total of 8.0 GB that LargeSceneEstimates
  // expects when no option sets it.
  EXPECT_FALSE(gpu_free_gb());
  // An empty result means that the type has no usual reflectance scale; a plan then uses a
  // data_scale of 1.0, as the int32 probes below show.
  EXPECT_EQ(dtype_scale("int32"), std::nullopt);
  EXPECT_EQ(dtype_scale("uint8"), 1.0 / 255.0);
}

TEST(PlannerFormulas, RoundingRules) {
  // Ties go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4. The grid sizes in
  // HashGridParameters depend on this; rounding halves up would change their counts.
  const struct { double x, half_even; } halves[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-2.5, -2}};
  for (const auto& c : halves) EXPECT_EQ(round_half_even(c.x), c.half_even);
  EXPECT_EQ(round_decimals(0.016807, 4), 0.0168);
  // The product carries a binary rounding error, and rounding must return exactly the double
  // nearest 0.07. Both rounded results turn up again as spatial_scale in the long-series rows of
  // WorkedCases, which compare without a tolerance.
  EXPECT_EQ(round_decimals(0.1 * 0.7, 4), 0.07);
  // With 12 levels from 64 cells, a scale of 1.3804 brings the finest level to 64 * 1.3804^11,
  // about 2219, just past the extent of 2196.
  const auto a = solve_scale_levels(2196, 64, 12, 1.1, 2.0, 2, 16, 1.01);
  EXPECT_EQ(a.scale, 1.3804);
  EXPECT_EQ(a.levels, 12);
  // An extent of 10 is already below the base of 64, so both results rest on their lower limits: a
  // scale of 1.1 and 2 levels.
  const auto small = solve_scale_levels(10, 64, 12, 1.1, 2.0, 2, 16, 1.01);
  EXPECT_EQ(small.scale, 1.1);
  EXPECT_EQ(small.levels, 2);
}

// Worked inputs: tiling, the two grids and the estimates.
TEST(Planner, WorkedCases) {
  // The value -1 has two meanings in a row. For the two tile sizes it is the expected result, no
  // tiling on that axis, and is always compared. For the hash sizes and levels a negative number,
  // and for the scales zero or less, means that the row does not check that field.
  struct Case {
    const char* name;
    ProbeSummary probe;
    PlanOptions options;
    std::int64_t xy_tile, t_tile, xy_hash, xy_levels;
    double xy_scale;
    std::int64_t t_hash, t_levels;
    double t_scale, spatial_scale;
  };
  PlanOptions dflt;
  PlanOptions long_series;
  // Zero turns temporal tiling off. Otherwise 1000 frames would be cut into segments of 200 and
  // the time grid sized for one segment instead of the whole series.
  long_series.t_tile_size = 0;
  PlanOptions block2;
  block2.block_size = std::pair<std::int64_t, std::int64_t>{2, 2};
  PlanOptions block4;
  block4.block_size = std::pair<std::int64_t, std::int64_t>{4, 4};
  // Tiling comes first and the grid is sized for one tile: 10980 pixels become 5 tiles of 2196,
  // the extent solved in RoundingRules. Blocks shrink the extent further: 6000 pixels give tiles
  // of 2000, and blocks of 4 leave 500 cells, which a scale of 1.2066 reaches with 64 * 1.2066^11,
  // about 505.
  const Case cases[] = {
      {"10980 square", input(10980, 10980, 73, 10), dflt, 2196, -1, 21, 12, 1.3804, 16, 8, 1.2422, 0.1},
      {"single frame", input(1000, 800, 1, 3, "float32"), dflt, -1, -1, 18, 12, 1.2851, 8, 1, 1.0, 1.0},
      {"long series", input(1000, 1000, 1000, 1), long_series, -1, -1, -1, -1, 0, 22, 8, 1.8054, 0.07},
      {"longest series", input(3000, 3000, 5000, 1), long_series, -1, -1, -1, -1, 0, 22, 10, 1.8933, 0.0168},
      {"tiny", input(100, 100, 2, 1), dflt, -1, -1, 16, 5, 1.1209, -1, 2, 1.1, -1},
      {"block 2", input(10, 10, 5, 1), block2, -1, -1, 16, 2, 1.1, -1, -1, 0, -1},
      {"block 4", input(6000, 6000, 10, 5), block4, 2000, -1, 16, 12, 1.2066, -1, -1, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = estimate_params(c.probe, c.options);
    const auto& p = plan.params;
    // The number of keys is the same for tiled, untiled, single-frame and block plans. A key added
    // to or removed from the plan has to be counted here too.
    EXPECT_EQ(p.size(), 49u);
    EXPECT_EQ(i64(p, "xy_tile_size"), c.xy_tile);
    EXPECT_EQ(i64(p, "t_tile_size"), c.t_tile);
    // Tiling on either axis is enough to switch the tiled mode on.
    EXPECT_EQ(p.at("tiled_enabled").as_bool(), c.xy_tile > 0 || c.t_tile > 0);
    if (c.xy_hash >= 0) {
      EXPECT_EQ(i64(p, "xy_hash_size"), c.xy_hash);
    }
    if (c.xy_levels >= 0) {
      EXPECT_EQ(i64(p, "xy_n_levels"), c.xy_levels);
    }
    if (c.xy_scale > 0) {
      EXPECT_EQ(real(p, "xy_per_level_scale"), c.xy_scale);
    }
    if (c.t_hash >= 0) {
      EXPECT_EQ(i64(p, "t_hash_size"), c.t_hash);
    }
    if (c.t_levels >= 0) {
      EXPECT_EQ(i64(p, "t_n_levels"), c.t_levels);
    }
    if (c.t_scale > 0) {
      EXPECT_EQ(real(p, "t_per_level_scale"), c.t_scale);
    }
    if (c.spatial_scale > 0) {
      EXPECT_EQ(real(p, "spatial_scale"), c.spatial_scale);
    }
    EXPECT_TRUE(plan.feasible);
    EXPECT_FALSE(plan.report.empty());
  }
}

TEST(Planner, LargeSceneEstimates) {
  const Plan plan = estimate_params(input(10980, 10980, 73, 10));
  EXPECT_EQ(i64(plan.estimated, "total_params"), 29'416'960);
  EXPECT_EQ(real(plan.params, "data_scale"), 0.0001);
  // The scene holds about 8.8e10 values, which is above the last limit of 5e9, so the threshold is
  // 0.1. It is written once for each of the 10 bands.
  EXPECT_EQ(plan.params.at("residual_threshold"), json::Value(json::Array(10, json::Value(0.1))));
  EXPECT_EQ(plan.params.at("input_valid_range"), json::Value(json::Array{json::Value(0), json::Value(1)}));
  EXPECT_TRUE(plan.downgrades.empty());
  // Without options the budget is 85 % of the total memory, here 6.8 GB.
  EXPECT_EQ(real(plan.estimated, "gpu_mem_budget_gb"), 8.0 * 0.85);
  EXPECT_EQ(real(plan.estimated, "gpu_mem_total_gb"), 8.0);
  EXPECT_EQ(plan.params.at("block_size"), json::Value(json::Array{json::Value(1), json::Value(1)}));
}

// One frame has no time axis to learn, and its small size makes it easy to step the memory option
// below the estimate.
TEST(Planner, SingleFrameBudgets) {
  const ProbeSummary probe = input(1000, 800, 1, 3, "float32");
  const Plan dflt = estimate_params(probe);
  EXPECT_EQ(real(dflt.estimated, "wall_min"), 1.0);
  EXPECT_EQ(real(dflt.params, "data_scale"), 1.0);
  // Plain float32 is taken as stored, so there is no scaled interval to limit it to.
  EXPECT_TRUE(dflt.params.at("input_valid_range").is_null());
  EXPECT_TRUE(dflt.params.at("disable_temporal").as_bool());
  // The temporal keys are still written when the temporal part is disabled, with small values, so
  // readers of the plan find the same keys.
  EXPECT_EQ(i64(dflt.params, "t_base_resolution"), 4);
  EXPECT_EQ(i64(dflt.params, "t_features_per_level"), 1);
  PlanOptions small;
  // The budget is 2.0 * 0.85 = 1.7 GB, below the estimated 2.3 GB. The plan answers with one
  // warning and leaves the parameters alone, and it still counts as feasible.
  small.gpu_mem_gb = 2.0;
  const Plan warned = estimate_params(probe, small);
  ASSERT_EQ(warned.downgrades.size(), 1u);
  const auto& entry = warned.downgrades[0].as_object();
  EXPECT_EQ(entry.at("rule").as_string(), "WARN");
  EXPECT_EQ(entry.at("msg").as_string(),
            "estimated GPU need 2.3 GB > budget 1.7 GB. Params kept as-is (size-driven). If training OOMs, lower "
            "tile_size or xy_hash_size.");
  EXPECT_TRUE(warned.feasible);
  // Here 85 % would be 0.85 GB, so the expected 1.0 shows the lower limit of the budget.
  small.gpu_mem_gb = 1.0;
  EXPECT_EQ(real(estimate_params(probe, small).estimated, "gpu_mem_budget_gb"), 1.0);
}

TEST(Planner, TilingTriggersAndOverrides) {
  // Tiling starts above 3000 pixels or 200 frames, with tiles of at most 2500 pixels or 200
  // frames. The extent is divided by the number of tiles and rounded up: 3001 pixels need 2 tiles
  // of 1501, and 201 frames need 2 segments of 101. A given size is used as it is if it lies
  // between 0 and the extent; zero, a negative size, or one that reaches the extent turns tiling
  // off, so 3000 of 3000 gives -1 but 2999 is kept.
  const struct { std::int64_t side, frames; std::optional<std::int64_t> xy_ov, t_ov; std::int64_t xy, t; } cases[] = {
      {3000, 2, {}, {}, -1, -1},      {3001, 2, {}, {}, 1501, -1},     {5000, 2, {}, {}, 2500, -1},
      {6000, 2, {}, {}, 2000, -1},    {20000, 2, {}, {}, 2500, -1},    {100, 200, {}, {}, -1, -1},
      {100, 201, {}, {}, -1, 101},    {100, 300, {}, {}, -1, 150},     {100, 1000, {}, {}, -1, 200},
      {3000, 150, 1000, 50, 1000, 50}, {3000, 150, 3000, -5, -1, -1},  {3000, 150, 0, 150, -1, -1},
      {3000, 150, 2999, 149, 2999, 149},
  };
  for (const auto& c : cases) {
    PlanOptions o;
    o.xy_tile_size = c.xy_ov;
    o.t_tile_size = c.t_ov;
    // The width never exceeds 2000, so in the large cases the height alone crosses the limit. This
    // shows that the longer side decides.
    const Plan plan = estimate_params(input(c.side, std::min<std::int64_t>(c.side, 2000), c.frames, 1), o);
    EXPECT_EQ(i64(plan.params, "xy_tile_size"), c.xy) << c.side << " " << c.frames;
    EXPECT_EQ(i64(plan.params, "t_tile_size"), c.t) << c.side << " " << c.frames;
  }
}

TEST(Planner, DatesNamesAndFailures) {
  ProbeSummary p = input(10, 10, 1, 1, "int32");
  // The dates are out of order on purpose: the range must come from the earliest and the latest,
  // not from the first and the last entry. The end is the day after the latest date, whatever its
  // hour, so 2024-12-31 23:00 gives 2025-01-01.
  p.dates = {DateTime{2024, 12, 31, 23, 0, 0}, DateTime{2024, 3, 5, 10, 30, 0}};
  // The trailing slash must not leave the project without a name, and the space in the folder's
  // name is kept.
  p.input_folder = "/data/my tiles/";
  const Plan plan = estimate_params(p);
  EXPECT_EQ(plan.params.at("global_start_date").as_string(), "2024-03-05");
  EXPECT_EQ(plan.params.at("global_end_date").as_string(), "2025-01-01");
  EXPECT_EQ(plan.params.at("project_name").as_string(), "auto_my tiles");
  EXPECT_EQ(real(plan.params, "data_scale"), 1.0);
  // One band gives a plain number, not a list with one item.
  EXPECT_EQ(plan.params.at("residual_threshold"), json::Value(0.005));
  // With no dates there is no range to plan, and that is an error, not a default.
  p.dates.clear();
  EXPECT_THROW(estimate_params(p), quorlib::ValueError);
  PlanOptions zero;
  // A block of no pixels would leave the grid's extent divided by zero, so it is refused.
  zero.block_size = std::pair<std::int64_t, std::int64_t>{0, 0};
  EXPECT_THROW(estimate_params(input(10, 10, 1, 1), zero), quorlib::ValueError);
}

// Pins the report's exact text for a single frame, including its non-ASCII characters and blank
// lines, so a change of wording or spacing in the report must be made here as well.
TEST(PlanReport, LinesAndCharacters) {
  ProbeSummary p = input(1000, 800, 1, 3, "float32");
  p.crs = std::string(60, 'A');
  p.notes = {"first note"};
  const Plan plan = estimate_params(p);
  const std::string& r = plan.report;
  // Searching backwards from position 0 can match only at the start, so this checks how the report
  // begins.
  EXPECT_EQ(r.rfind("--- Auto-estimated params -------------------------\nInput: /data/scene\n", 0), 0u);
  EXPECT_NE(r.find("\n  CRS:     " + std::string(60, 'A') + "\n"), std::string::npos);
  EXPECT_NE(r.find("\n  Note:    first note\n"), std::string::npos);
  EXPECT_NE(r.find("  Frames:  1  (single frame, disable_temporal=ON)\n"), std::string::npos);
  EXPECT_NE(r.find("  XY: off (image <= 3000 px) \u2014 full image, extent=1000\n\nSpatial:"), std::string::npos);
  EXPECT_NE(r.find("x extent\u00b2),  features_per_level=4\n\nDecoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  "
                   "residuals: False\n"),
            std::string::npos);
  // A single frame has its temporal part disabled, so the whole section is left out.
  EXPECT_EQ(r.find("Temporal:"), std::string::npos);
  EXPECT_NE(r.find("\n--- Phase 2 feasibility ---------------------------------\n  no downgrades needed."),
            std::string::npos);
  EXPECT_NE(r.back(), '\n');

  // One character over the limit: 60 are kept and "..." is added, whereas the text of exactly 60
  // above is printed unchanged.
  p.crs = std::string(61, 'B');
  EXPECT_NE(estimate_params(p).report.find("  CRS:     " + std::string(60, 'B') + "...\n"), std::string::npos);
  p.crs = std::string();
  EXPECT_EQ(estimate_params(p).report.find("CRS:"), std::string::npos);
  // Non-ASCII CRS texts are cut by characters, not bytes.
  std::string wide;
  // This character takes two bytes in UTF-8, so 61 of them are 122 bytes. Cutting after 60
  // characters keeps 120 bytes, while a limit of 60 bytes would keep only 30.
  for (int i = 0; i < 61; ++i) wide += "\u00e9";
  p.crs = wide;
  EXPECT_NE(estimate_params(p).report.find(wide.substr(0, 120) + "...\n"), std::string::npos);
}

// Calls build_report directly with altered inputs, to reach lines that a plan made by
// estimate_params would not easily show together.
TEST(PlanReport, TilingBlocksAndFeasibility) {
  // The options are filled by position, so a new or moved member in PlanOptions would change what
  // these values set.
  const Plan plan = estimate_params(input(6000, 6000, 300, 5), PlanOptions{{}, 0.85, std::pair<std::int64_t, std::int64_t>{4, 4}, {}, {}});
  json::Object est = plan.estimated;
  // Puts the need exactly on the budget, which must still print [OK]; only a need above it is too
  // much.
  est.set("gpu_mem_gb", est.at("gpu_mem_budget_gb"));
  // The last argument is the verdict, and the report prints it as given. So the memory line can
  // say [OK] while the closing line says that the plan is not feasible.
  const std::string r = build_report(input(6000, 6000, 300, 5), plan.params, est, {}, false);
  // The tile counts follow from the sizes: 6000 / 2000 is 3 per side, so 9 tiles, and 300 / 150 is
  // 2 segments, together 18 chunks.
  EXPECT_NE(r.find("  XY: xy_tile_size=2000  ->  3x3 spatial tiles (hyperparams sized per tile, extent=2000)\n"),
            std::string::npos);
  EXPECT_NE(r.find("  T:  t_tile_size=150  ->  2 temporal segments (t-hyperparams sized per segment)\n"),
            std::string::npos);
  EXPECT_NE(r.find("  => 9 x 2 = 18 total chunks\n"), std::string::npos);
  // Each query returns a whole block for every band: 4 * 4 * 5 = 80 channels.
  EXPECT_NE(r.find("  block_size=(4, 4) (decoder outputs 80 channels per query)\n"), std::string::npos);
  EXPECT_NE(r.find(" cells/axis = extent / 4)  (n_levels="), std::string::npos);
  EXPECT_NE(r.find("x block grid\u00b2),  features_per_level=4\n"), std::string::npos);
  EXPECT_NE(r.find(" GB)  [OK]\n"), std::string::npos);
  const std::string tail = "\n  no downgrades needed.\n\n!! NOT FEASIBLE on this GPU with these inputs.";
  // Compares the very end, so nothing may follow the verdict, not even a line break.
  EXPECT_EQ(r.substr(r.size() - tail.size()), tail);

  json::Object params = plan.params;
  // A missing parameter must stop the report with an error that names the key, rather than print a
  // made-up value.
  params.erase("xy_hash_size");
  try {
    build_report(input(6000, 6000, 300, 5), params, plan.estimated, {}, true);
    FAIL();
  } catch (const quorlib::KeyError& e) {
    EXPECT_STREQ(e.what(), "xy_hash_size");
  }
}

// The probes here carry no counts, so the sampled minimum and maximum alone decide. If they do not
// fit the type's reflectance range, the values stay as stored and the threshold moves to stored
// units instead: 0.005 * 10000 = 50 for the 16-bit types and 0.005 * 255 = 1.275 for uint8. Values
// that the source scales itself keep a data_scale of 1.0 and the plain threshold.
TEST(Planner, ReflectanceOnlyWhereTheSampledValuesFit) {
  // (type, sampled min, max, source scales) -> data_scale, valid range, threshold of one band, report line.
  const struct Case {
    const char* dtype;
    std::optional<double> lo, hi;
    bool by_source;
    double scale;
    bool range;
    double threshold;
    const char* line;
  } cases[] = {
      {"uint16", 0, 10000, false, 0.0001, true, 0.005,  // 10000 is reflectance 1
       "  Values:  reflectance: data_scale=0.0001, valid range [0, 1]; 65535 (saturated) is a gap of its band\n"},
      {"uint16", {}, {}, false, 0.0001, true, 0.005, "valid range [0, 1]; 65535"},  // nothing sampled: the type
                                                                                    // decides
      {"uint16", 0, 20000, false, 1.0, false, 50.0,
       "  Values:  not reflectance (sampled maximum 20000, minimum 0; uint16 reflectance is 0 to 10000): "
       "data_scale=1.0, no valid range, residual_threshold x10000\n"},
      {"int16", -300, 4000, false, 1.0, false, 50.0, "(sampled maximum 4000, minimum -300; int16 reflectance"},
      {"uint8", 3, 255, false, 1.0 / 255.0, true, 0.005,  // 255 is reflectance 1, not saturated
       "  Values:  reflectance: data_scale=0.00392156862745098, valid range [0, 1]\n"},
      {"uint8", 0, 255.5, false, 1.0, false, 1.275, "sampled maximum 255.5, minimum 0; uint8 reflectance is 0 to 255)"},
      {"int16", 0, 20000, true, 1.0, false, 0.005,
       "  Values:  the source scales its values: data_scale=1.0, no valid range\n"},
      // Types that are no scaled reflectance: their values as stored, and the report says so.
      {"float32", -5, 1e6, false, 1.0, false, 0.005,
       "  Values:  float32 taken as stored: data_scale=1.0, no valid range\n"},
      {"float32", 0, 0.5, false, 1.0, false, 0.005, "  Values:  float32 taken as stored: data_scale=1.0, no valid"},
      {"float64", {}, {}, false, 1.0, false, 0.005, "  Values:  float64 taken as stored: data_scale=1.0, no valid"},
      {"int8", -128, 127, false, 1.0, false, 0.005,
       "  Values:  int8 taken as stored: data_scale=1.0, no valid range\n"},
      {"int32", -5, 1e6, false, 1.0, false, 0.005,
       "  Values:  int32 taken as stored: data_scale=1.0, no valid range\n"},
  };
  for (const Case& c : cases) {
    ProbeSummary p = input(40, 30, 3, 2, c.dtype);
    p.sampled_min = c.lo;
    p.sampled_max = c.hi;
    p.scaled_by_source = c.by_source;
    const Plan plan = estimate_params(p);
    const json::Object& params = plan.params;
    EXPECT_DOUBLE_EQ(real(params, "data_scale"), c.scale) << c.dtype << " " << c.hi.value_or(-1);
    EXPECT_EQ(!params.at("input_valid_range").is_null(), c.range) << c.dtype;
    const auto& thresholds = params.at("residual_threshold").as_array();
    ASSERT_EQ(thresholds.size(), 2u);
    EXPECT_DOUBLE_EQ(thresholds[0].as_double(), c.threshold) << c.dtype;
    // One line on the values, right after the input's description.
    const std::size_t at = plan.report.find("  Values:  ");
    // Fatal, because the position found here is the start of the substr calls below, which throw
    // for npos.
    ASSERT_NE(at, std::string::npos) << c.dtype;
    EXPECT_EQ(plan.report.find("  Values:  ", at + 1), std::string::npos) << plan.report;
    // The first line break after the values line must also start the blank line before "Tiling:",
    // so the description is exactly one line and the last of its section.
    EXPECT_EQ(plan.report.substr(at).find("\n\nTiling:\n"), plan.report.substr(at).find('\n')) << plan.report;
    EXPECT_NE(plan.report.find(c.line), std::string::npos) << plan.report;
  }
  // The scaled threshold keeps its volume tiers: 20 x 0.005 above 5e9 values, x 10000.
  ProbeSummary big = input(10980, 10980, 73, 10, "uint16");
  // A maximum of 30000 does not fit uint16 reflectance, so this large scene also takes the branch
  // with stored units.
  big.sampled_min = 0;
  big.sampled_max = 30000;
  EXPECT_DOUBLE_EQ(estimate_params(big).params.at("residual_threshold").as_array()[0].as_double(), 1000.0);
}

// The nested configuration copies every key a plan writes (the project's name
// has a section of its own), each into one section; and the report, which
// the binding hands only the keys listed for it, reads no other key.
TEST(PlanKeys, EveryPlannedKeyHasOneHomeAndTheReportReadsOnlyListedKeys) {
  // Counts in how many places each plan key is copied to the nested configuration, over the copied
  // sections and the tiled entries together.
  std::map<std::string_view, int> homes;
  for (const ConfigSection& s : config_copied_sections())
    for (const std::string_view k : s.keys) ++homes[k];
  for (const TiledKey& t : config_tiled_keys()) ++homes[t.param];
  for (const auto& [key, count] : homes) {
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(count, 1) << key;
  }
  // Tiled on both axes with a temporal grid, and one frame without one.
  for (const ProbeSummary& probe : {input(3001, 2000, 300, 3), input(10, 10, 1, 1)}) {
    const Plan plan = estimate_params(probe);
    for (const auto& item : plan.params)
      if (item.first != "project_name") {
        // A map holds a key at most once, so this only checks that the plan's key has a home at
        // all; that it has just one was checked above.
        EXPECT_EQ(homes.count(item.first), 1u) << item.first;
      }
    json::Object params, estimated;
    // Rebuilds the inputs with the listed keys only. If build_report read a key that is not
    // listed, it would fail on the missing entry, so an equal report proves that the lists are
    // complete for these two plans.
    for (const std::string_view k : report_param_keys()) params.set(std::string(k), plan.params.at(k));
    for (const std::string_view k : report_estimate_keys()) estimated.set(std::string(k), plan.estimated.at(k));
    EXPECT_EQ(build_report(probe, params, estimated, plan.downgrades, plan.feasible), plan.report);
  }
}

// When counts are known, the share of values in [0, 1] decides instead of the extremes. At least
// 99 % must fit: 990 of 1000 passes and 989 does not. With a count of 0 there is no share to
// compute. The top of the range stretches to the sampled maximum, so 12000 * 0.0001 gives 1.2, but
// it does not drop below 1.
TEST(Planner, ReflectanceByTheBulkOfTheSampledValues) {
  // (type, sampled count, of them in [0, 1] after scaling, sampled max) -> data_scale, valid range.
  const struct Case {
    const char* dtype;
    std::int64_t count, in_unit;
    double max;
    double scale;
    std::optional<double> range_hi;
  } cases[] = {
      {"uint16", 4096, 4090, 12000, 0.0001, 1.2},   // six saturated pixels stay reflectance, and stay data
      {"uint16", 1000, 990, 10000, 0.0001, 1.0},    // exactly 99 %
      {"uint16", 1000, 989, 20000, 1.0, std::nullopt},  // below 99 %: not reflectance
      {"uint8", 200, 200, 255, 1.0 / 255.0, 1.0},
      {"int16", 0, 0, 0, 0.0001, 1.0},              // nothing valid sampled: the type decides
  };
  for (const Case& c : cases) {
    const json::Object params = estimate_params(sampled(c.dtype, c.max, c.count, c.in_unit)).params;
    EXPECT_DOUBLE_EQ(real(params, "data_scale"), c.scale) << c.dtype << " " << c.in_unit;
    const json::Value& range = params.at("input_valid_range");
    // Fatal, so that a null range is not read as an array below.
    ASSERT_EQ(range.is_null(), !c.range_hi) << c.dtype << " " << c.in_unit;
    if (c.range_hi) {
      EXPECT_EQ(range.as_array()[0].as_double(), 0.0);
      EXPECT_DOUBLE_EQ(range.as_array()[1].as_double(), *c.range_hi) << c.dtype << " " << c.in_unit;
    }
  }
}

// For the 16-bit types the largest value marks saturation, so the range's top comes from the
// largest value below it: 12000 gives 1.2, where 65535 would have given 6.5535. When a record
// lacks that value the top stays at 1.
TEST(Planner, SaturatedValuesAreGapsThatNeitherStretchNorDecideTheRange) {
  // (type, sampled max, of the values below the saturated one, count, in [0, 1]) -> valid range's top, line.
  const struct Case {
    const char* dtype;
    double max;
    std::optional<double> unsaturated;
    std::optional<std::int64_t> count, in_unit;
    double range_hi;
    const char* line;
  } cases[] = {
      {"uint16", 65535, 9000, 1000, 1000, 1.0, "valid range [0, 1]; 65535 (saturated) is a gap of its band\n"},
      {"uint16", 65535, 12000, 1000, 995, 1.2, "valid range [0, 1.2]; 65535 (saturated)"},  // bright values stay
      {"int16", 32767, 9000, 1000, 1000, 1.0, "valid range [0, 1]; 32767 (saturated)"},
      {"uint16", 65535, {}, 1000, 1000, 1.0, "valid range [0, 1]; 65535"},        // a record without the field
      {"uint16", 65535, 9000, {}, {}, 1.0, "valid range [0, 1]; 65535"},          // nor the counts
      {"uint8", 255, {}, 1000, 1000, 1.0, "valid range [0, 1]\n"},                 // 255 is reflectance 1
  };
  for (const Case& c : cases) {
    ProbeSummary p = sampled(c.dtype, c.max, c.count, c.in_unit);
    // Set after the helper, which leaves this field alone; an empty value stands for a record that
    // never had it.
    p.sampled_unsaturated_max = c.unsaturated;
    const Plan plan = estimate_params(p);
    const json::Value& range = plan.params.at("input_valid_range");
    ASSERT_TRUE(range.is_array()) << c.dtype << " " << c.unsaturated.value_or(-1);
    EXPECT_DOUBLE_EQ(range.as_array()[1].as_double(), c.range_hi) << c.dtype << " " << c.unsaturated.value_or(-1);
    EXPECT_NE(plan.report.find(c.line), std::string::npos) << plan.report;
  }
}

TEST(Planner, UndatedFramesGetNoDateRange) {
  // The dates a run gives undated frames show in the report; the plan passes no range, so the run spaces them.
  ProbeSummary p = input(40, 30, 8, 1);
  p.dates.clear();
  for (std::int64_t i = 0; i < 8; ++i)
    p.dates.push_back(DateTime::from_microseconds(DateTime{2025, 1, 1}.to_microseconds() + i * 86'400'000'000LL));
  // The same probe is planned twice with only the flag changed, so any difference in the plan
  // comes from it.
  for (const bool dated : {true, false}) {
    p.dated = dated;
    const Plan plan = estimate_params(p);
    EXPECT_EQ(plan.params.at("global_start_date").is_null(), !dated);
    EXPECT_EQ(plan.params.at("global_end_date").is_null(), !dated);
    if (dated) {
      // The last frame is from 8 January and the end is the day after it, while the report's line
      // names the last frame's own day in both rounds.
      EXPECT_EQ(plan.params.at("global_end_date").as_string(), "2025-01-09");
    }
    EXPECT_NE(plan.report.find("  Dates:   2025-01-01 -> 2025-01-08\n"), std::string::npos) << plan.report;
  }
}

// The nested configuration's entries: sections in file order, each key once
// within its section, every planned key placed once, the tiled entries with
// their fallbacks.
TEST(PlanKeys, TheNestedConfigurationsPlacements) {
  const auto& placements = config_placements();
  std::vector<std::string_view> sections;
  std::set<std::pair<std::string_view, std::string_view>> keys;
  std::map<std::string_view, int> params;
  for (const ConfigPlacement& p : placements) {
    // A section is added whenever it differs from the one before, so entries of one section that
    // were split apart would list it twice and fail the comparison below.
    if (sections.empty() || sections.back() != p.section) sections.push_back(p.section);
    // The pair is the key, so two sections may use the same name, but one section may not repeat
    // it.
    EXPECT_TRUE(keys.insert({p.section, p.key}).second) << p.section << "." << p.key;
    if (!p.param.empty()) ++params[p.param];
    // Holds in both directions: tiled entries use only the flag and integer sources, and no other
    // section uses either of them.
    EXPECT_EQ(p.section == "tiled", p.from == ConfigSource::kFlag || p.from == ConfigSource::kInt) << p.key;
  }
  EXPECT_EQ(sections, (std::vector<std::string_view>{"project", "paths", "data", "train", "output", "tiled"}));
  for (const auto& [param, count] : params) EXPECT_EQ(count, 1) << param;
  EXPECT_EQ(placements.front().from, ConfigSource::kNameParam);
  EXPECT_EQ(placements[1].from, ConfigSource::kDescription);
  std::size_t tiled = 0;
  for (const ConfigPlacement& p : placements) {
    if (p.section != "tiled") continue;
    // Walks the tiled keys in step with the placements, so their order must agree as well as their
    // content. The final count catches keys that were never placed.
    const TiledKey& t = config_tiled_keys()[tiled++];
    EXPECT_EQ(p.key, t.key);
    EXPECT_EQ(p.fallback, t.fallback) << p.key;
    EXPECT_EQ(p.from == ConfigSource::kFlag, p.key == "enabled") << p.key;
  }
  EXPECT_EQ(tiled, config_tiled_keys().size());
}
