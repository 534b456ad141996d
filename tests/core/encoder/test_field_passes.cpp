// The residual and quality passes of the encoder workflow over a scripted
// field: which rows and frames they query, what they select and measure, the
// lines and progress they report, and the shapes they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/field_passes.hpp"

using namespace quorlib::encoder;

namespace {

// Two frames of four cells, one band, one slot per row. The field predicts 0;
// the data of row r is r / 10 (row 5 is NaN where `nan_row` is set).
struct FakePass {
  std::vector<float> spatial{0, 0, 1, 0, 0, 1, 1, 1};  // (x, y) of the four cells
  std::vector<float> times{0.25f, 0.75f};
  std::int64_t block_factor = 1;
  bool nan_row = false;
  bool filter = false;
  std::int64_t pool_cut = 0;  // values dropped from every pool
  // The hooks hand out spans over these vectors, so a span is good only until the same hook runs
  // again and refills its vector.
  std::vector<float> pred, rows_data, pool;
  std::vector<std::uint8_t> valid;
  std::vector<std::int64_t> pixel;
  std::vector<std::string> lines, log;
  std::vector<std::vector<float>> coords;
  std::int64_t steps = 0;

  PassGrid grid() {
    PassGrid g;
    g.bands = 1;
    g.block_factor = block_factor;
    g.frames = 2;
    g.cells = 4;
    // Two frames of four cells make 8 slots, each holding block_factor values, since there is one
    // band.
    g.values_total = 8 * block_factor;
    g.spatial = spatial;
    g.times = times;
    return g;
  }
  // With a prediction of 0 the error of row r is r / 10 itself, so row 7 gives 0.7 and expected
  // outliers can be read off the row numbers.
  float value(std::int64_t r) const { return nan_row && r == 5 ? NAN : static_cast<float>(r) / 10.0f; }

  // The lambdas capture this, so the FakePass has to outlive the hooks and stay where it is while
  // a pass runs.
  PassHooks hooks() {
    PassHooks h;
    h.print = [this](const std::string& l) { lines.push_back(l); };
    h.forward = [this](std::span<const float> c, std::int64_t n) {
      coords.emplace_back(c.begin(), c.end());
      pred.assign(static_cast<std::size_t>(n * block_factor), 0.0f);
      return std::span<const float>(pred);
    };
    h.slot_info = [this](std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks) {
      // An entry holds the first frame, the first block and the number of slots: "slots 0:3+3"
      // starts at cell 3 of frame 0 and runs on into frame 1.
      log.push_back("slots " + std::to_string(frames.front()) + ":" + std::to_string(blocks.front()) + "+" +
                    std::to_string(blocks.size()));
      valid.assign(frames.size() * static_cast<std::size_t>(block_factor), 1);
      pixel.clear();
      // Slots are numbered frame by frame, four to a frame, and each covers block_factor
      // consecutive pixels. Frame 1, block 2 is pixel 6 with a factor of 1, and pixels 12 and 13
      // with a factor of 2.
      for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::int64_t k = 0; k < block_factor; ++k) pixel.push_back((frames[i] * 4 + blocks[i]) * block_factor + k);
      return SlotView{valid, pixel};
    };
    h.take_rows = [this](std::span<const std::int64_t> rows) {
      rows_data.clear();
      for (auto r : rows) rows_data.push_back(value(r));
      return std::span<const float>(rows_data);
    };
    h.read_pool = [this](std::span<const std::int64_t> frames) {
      log.push_back("pool " + std::to_string(frames.front()) + "+" + std::to_string(frames.size()));
      pool.clear();
      for (auto f : frames)
        for (std::int64_t s = 0; s < 4; ++s) pool.push_back(value(f * 4 + s));
      // Cutting the tail gives a pool whose size no longer matches the frames asked for, which
      // RefusedShapes relies on.
      pool.resize(pool.size() - static_cast<std::size_t>(pool_cut));
      return std::span<const float>(pool);
    };
    h.native_filter = [this](std::span<const std::int64_t> rows, std::span<const float> d, std::int64_t bands,
                             std::span<const float> thr) -> std::optional<ResidualBatch> {
      // An empty optional declines the batch, and the pass then has to select the outliers itself.
      if (!filter) return std::nullopt;
      log.push_back("filter " + std::to_string(rows.size()));
      // This is the core's own selection, so a pass must find the same outliers whether the hook
      // answers or declines.
      return select_residuals(d, 1, bands, {}, rows, thr);
    };
    h.progress_open = [this](std::int64_t total, const std::string& label) {
      log.push_back(label + " " + std::to_string(total));
    };
    h.progress_step = [this] { ++steps; };
    h.progress_close = [this] { log.push_back("close"); };
    return h;
  }
};

// A range of 0 to 1 leaves values unchanged by the conversion, so errors in physical units equal
// those in prepared units. The threshold of 0.45 falls between rows 4 and 5.
const float kLo[] = {0.0f}, kHi[] = {1.0f};
const PhysicalConversion kIdentity(kLo, kHi, 1, false);
const float kThreshold[] = {0.45f};

}  // namespace

TEST(FieldPasses, ResidualPassInMemory) {
  // Rows 2 and 6 are masked out; errors of 0.5 and above are outliers.
  const std::vector<std::uint8_t> mask{1, 1, 0, 1, 1, 1, 0, 1};
  // Batches of 3 over 8 rows cover 0-2, 3-5 and 6-7. The mask takes one row from the first and one
  // from the last, hence the sizes 2, 3 and 1 in the logs. With a NaN in row 5 the middle batch
  // skips the filter hook, so "filter 3" is absent.
  const struct { bool unblocked, filter, nan_row; std::vector<std::int64_t> outliers; std::vector<std::string> log; } cases[] = {
      {true, false, false, {5, 7}, {"Native Residual Stream 3", "close"}},
      {true, true, false, {5, 7}, {"Native Residual Stream 3", "filter 2", "filter 3", "filter 1", "close"}},
      // A batch with a non-finite error is selected in the core, and NaN is never an outlier.
      {true, true, true, {7}, {"Native Residual Stream 3", "filter 2", "filter 1", "close"}},
      {false, false, false, {5, 7}, {"Native Residual Stream 3", "slots 0:0+2", "slots 0:3+3", "slots 1:3+1", "close"}},
  };
  for (const auto& c : cases) {
    FakePass f;
    f.filter = c.filter;
    f.nan_row = c.nan_row;
    // The blocked route asks slot_info for its rows while the unblocked one does not, yet both
    // must select the same outliers.
    const ResidualPass pass = residual_pass_memory(f.grid(), kIdentity, kThreshold, mask, 3, c.unblocked, f.hooks());
    EXPECT_EQ(pass.outliers.index, c.outliers);
    EXPECT_EQ(f.log, c.log);
    EXPECT_EQ(f.steps, 3);
    // Two of the eight rows are masked, which leaves 6 pixels; a NaN in row 5 takes away one more.
    EXPECT_EQ(pass.totals.pixels, c.nan_row ? 5 : 6);
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], " -> Total Pixels to scan: 8");
    // The share is taken of all 8 values, masked ones included: 2 of 8 is 25%, 1 of 8 is 12.5%.
    EXPECT_EQ(f.lines[1], " -> Outlier escape track: " + std::to_string(c.outliers.size()) + " values (" +
                              (c.outliers.size() == 2 ? "25.0000" : "12.5000") + "% of values)");
  }
  // Coordinates: x, y of the cell, t of the frame.
  FakePass f;
  // A batch of 8 spans the whole grid, so forward runs once and its coordinates can be checked in
  // a single record.
  residual_pass_memory(f.grid(), kIdentity, kThreshold, mask, 8, true, f.hooks());
  ASSERT_EQ(f.coords.size(), 1u);
  const std::vector<float> first{0, 0, 0.25f, 1, 0, 0.25f};
  EXPECT_EQ(std::vector<float>(f.coords[0].begin(), f.coords[0].begin() + 6), first);
  EXPECT_EQ(f.coords[0].back(), 0.75f);
}

TEST(FieldPasses, ResidualPassStreaming) {
  FakePass f;
  // No mask is given here, so row 6 with its error of 0.6 joins rows 5 and 7.
  const ResidualPass pass = residual_pass_streaming(f.grid(), kIdentity, kThreshold, 3, 1, f.hooks());
  EXPECT_EQ(pass.outliers.index, (std::vector<std::int64_t>{5, 6, 7}));
  // A pool of one frame is read first and then queried in batches of 3 and 1 slots, so no batch
  // crosses into the next pool. The progress total of 2 counts pools, not the four batches.
  EXPECT_EQ(f.log, (std::vector<std::string>{"Native Streaming Residual 2", "pool 0+1", "slots 0:0+3", "slots 0:3+1",
                                             "pool 1+1", "slots 1:0+3", "slots 1:3+1", "close"}));
  EXPECT_EQ(f.lines.back(), " -> Streaming outlier track: 3 values (37.5000%)");

  FakePass chunked;
  // Asking for 24 frames per pool is cut to the two that exist. The eight slots need two batches
  // of 4, but progress moves once, for the one pool.
  residual_pass_streaming(chunked.grid(), kIdentity, kThreshold, 4, 24, chunked.hooks());
  EXPECT_EQ(chunked.log[1], "pool 0+2");
  EXPECT_EQ(chunked.steps, 1);
}

TEST(FieldPasses, QualityPasses) {
  const std::vector<std::uint8_t> mask{1, 0, 1, 1, 1, 1, 1, 1};
  const std::int64_t frames[] = {1};
  FakePass f;
  // Frame 1 owns rows 4 to 7, so the masked row 1 lies outside the measured frame.
  const ErrorTotals m = quality_pass_memory(f.grid(), kIdentity, frames, mask, 2, 3, f.hooks());
  EXPECT_EQ(m.pixels, 3);
  EXPECT_EQ(m.model.count[0], 3);
  // The first entry is already a slot query: unlike the residual passes, this one opens no
  // progress bar, and it prints nothing either.
  EXPECT_EQ(f.log.front(), "slots 1:0+2");
  EXPECT_TRUE(f.lines.empty());

  FakePass s;
  const std::int64_t both[] = {0, 1};
  const ErrorTotals t = quality_pass_streaming(s.grid(), kIdentity, both, 3, s.hooks());
  EXPECT_EQ(t.pixels, 8);
  // The largest error comes from row 7. The tolerance is needed because 0.7 is stored as a float
  // and compared as a double.
  EXPECT_NEAR(t.model.max[0], 0.7, 1e-6);
  EXPECT_EQ(s.log, (std::vector<std::string>{"pool 0+1", "slots 0:0+3", "slots 0:3+1", "pool 1+1", "slots 1:0+3",
                                             "slots 1:3+1"}));
  EXPECT_EQ(frames_text(1), "1 frame");
  EXPECT_EQ(frames_text(24), "24 frames");
}

// With a reference (the input as read in float32, in physical units) the
// quality pass measures against it, not against the prepared rows, which a
// float16 slab rounded.
TEST(FieldPasses, QualityPassMeasuresAgainstTheReference) {
  const std::vector<std::uint8_t> mask(8, 1);
  const std::int64_t frames[] = {0, 1};
  const float lo[] = {100.0f}, hi[] = {300.0f};
  const PhysicalConversion conv(lo, hi, 1, false);  // prediction 0 is 100 in physical units
  FakePass f;
  std::vector<float> reference;
  std::vector<std::int64_t> asked;
  // Working on a copy of the hooks lets the test replace two of them while the rest still write to
  // f.
  PassHooks h = f.hooks();
  // Any read of the prepared rows throws, so the test passes only if the reference hook supplies
  // the data.
  h.take_rows = [](std::span<const std::int64_t>) -> std::span<const float> { throw std::logic_error("rounded"); };
  h.reference_rows = [&](std::span<const std::int64_t> rows) {
    reference.clear();
    for (const auto r : rows) {
      asked.push_back(r);
      // The prediction is 100 in physical units, so the error of row r is r, apart from the gap at
      // row 6.
      reference.push_back(r == 6 ? NAN : 100.0f + static_cast<float>(r));
    }
    return std::span<const float>(reference);
  };
  const ErrorTotals t = quality_pass_memory(f.grid(), conv, frames, mask, 3, 4, h);
  // Row 6 is asked for like the others, because its gap shows only once the value has been read.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(t.model.count[0], 7);  // the reference's gap is no sample
  EXPECT_DOUBLE_EQ(t.model.max[0], 7.0);
  // The squares of 0 to 7 without 36, the square of the missing row 6, add up to 104.
  EXPECT_DOUBLE_EQ(t.model.sse[0], 0 + 1 + 4 + 9 + 16 + 25 + 49);
}

TEST(FieldPasses, RefusedShapes) {
  const std::vector<std::uint8_t> mask(8, 1);
  const std::int64_t frame[] = {0};
  const std::int64_t beyond[] = {2};
  // A run that is not refused yields "no error", so a missing refusal shows up as a mismatch of
  // text.
  auto message = [](auto&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  {
    FakePass f;
    f.block_factor = 2;  // the field answers one value per slot, the data want two per row
    PassHooks h = f.hooks();
    // Four slots get four values here, where a factor of 2 with one band needs 4 * 2 = 8.
    h.forward = [&](std::span<const float>, std::int64_t n) {
      f.pred.assign(static_cast<std::size_t>(n), 0.0f);
      return std::span<const float>(f.pred);
    };
    EXPECT_EQ(message([&] { quality_pass_memory(f.grid(), kIdentity, frame, mask, 4, 4, h); }),
              "cannot reshape model output of size 4 into shape (4,2)");
  }
  FakePass f;
  // One frame of four cells loses one value, so 3 arrive where (1, 4, 1) needs 4.
  f.pool_cut = 1;
  EXPECT_EQ(message([&] { quality_pass_streaming(f.grid(), kIdentity, frame, 4, f.hooks()); }),
            "cannot reshape streaming pool of size 3 into (1, 4, 1)");
  FakePass g;
  // The grid has frames 0 and 1, so index 2 is the first one out of range.
  EXPECT_THROW(quality_pass_streaming(g.grid(), kIdentity, beyond, 4, g.hooks()), quorlib::IndexError);
  // The grid still claims two frames but now has a time for just one, so the pass must refuse
  // rather than read past the end.
  g.times.resize(1);
  EXPECT_THROW(residual_pass_streaming(g.grid(), kIdentity, kThreshold, 4, 1, g.hooks()), quorlib::IndexError);
  // The cell range is half-open and must stay within the four cells: 0 to 5 is refused, while 3 to
  // 4 below gives cell 3 alone.
  EXPECT_THROW(frame_coordinates(g.spatial, 2, 0, 5, 0.0f), quorlib::IndexError);
  EXPECT_EQ(frame_coordinates(g.spatial, 2, 3, 4, 0.5f), (std::vector<float>{1, 1, 0.5f}));
}

struct PassGridCase {
  std::int64_t bands, bh, bw;
  std::int64_t factor;  // 0: refused with `message`
  const char* message;
};
class PassGridSizes : public ::testing::TestWithParam<PassGridCase> {};
// A factor of 0 marks a refusal and is checked by its message; other cases compare the sizes. For
// 2 bands and blocks of 2 by 3 the factor is 6 and the width 12.
TEST_P(PassGridSizes, FactorOrRefusal) {
  const PassGridCase& c = GetParam();
  if (c.factor == 0) {
    try {
      pass_grid(c.bands, c.bh, c.bw);
      ADD_FAILURE() << "accepted";
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    return;
  }
  const PassGrid g = pass_grid(c.bands, c.bh, c.bw);
  EXPECT_EQ(g.bands, c.bands);
  EXPECT_EQ(g.block_factor, c.factor);
  EXPECT_EQ(g.width(), c.factor * c.bands);
}
// Squared, this is 2^80, beyond 64 bits. In the last case the factor of 2^38 still fits, and it is
// the multiplication by 2^40 bands that overflows.
constexpr std::int64_t kHuge = std::int64_t{1} << 40;
INSTANTIATE_TEST_SUITE_P(
    Cases, PassGridSizes,
    ::testing::Values(PassGridCase{3, 1, 1, 1, ""}, PassGridCase{2, 2, 3, 6, ""},
                      PassGridCase{0, 2, 2, 0, "n_bands must be positive"},
                      PassGridCase{-1, 1, 1, 0, "n_bands must be positive"},
                      PassGridCase{1, kHuge, kHuge, 0, "grid size is out of the 64-bit range"},
                      PassGridCase{0, kHuge, kHuge, 0, "grid size is out of the 64-bit range"},  // the factor first
                      PassGridCase{kHuge, kHuge / 4, 1, 0, "grid size is out of the 64-bit range"}));

TEST(FieldPasses, ImportanceSamplerQueriesInEvaluationBatches) {
  // 20000 samples of 2 columns; batch 1000 gives queries of 8192 samples.
  const std::int64_t n = 20000;
  std::vector<float> pred, targets, all_pred, all_targets;
  std::vector<std::pair<std::int64_t, std::int64_t>> queries;
  // The answers are also collected in all_pred and all_targets, because pred and targets are
  // overwritten by the next query.
  const auto query = [&](std::int64_t start, std::int64_t end) {
    queries.emplace_back(start, end);
    pred.assign(static_cast<std::size_t>(2 * (end - start)), 0.0f);
    targets.clear();
    for (std::int64_t i = start; i < end; ++i) {
      // Targets that vary from row to row give uneven weights, so samples put in the wrong order
      // would change the CDF.
      targets.push_back(static_cast<float>(i % 7));
      targets.push_back(1.0f);
    }
    all_pred.insert(all_pred.end(), pred.begin(), pred.end());
    all_targets.insert(all_targets.end(), targets.begin(), targets.end());
    return SampleQuery{pred, targets};
  };
  const HierarchicalCdf cdf = importance_sampler_pass(n, 2, 1000, 0.5f, query);
  EXPECT_EQ(queries, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 8192}, {8192, 16384}, {16384, 20000}}));
  std::vector<float> weights(static_cast<std::size_t>(n));
  importance_error_weights<float>(all_pred, all_targets, n, 2, 0.5f, weights);
  // Weights computed query by query must equal those of one call over the whole record, exactly
  // and not within a tolerance.
  EXPECT_EQ(flatten_hierarchical_cdf(cdf, n), flatten_hierarchical_cdf(build_hierarchical_cdf(weights), n));

  // One prediction per sample against two targets gives 10 values for 20 targets, a mismatch the
  // pass has to report.
  const auto short_answer = [&](std::int64_t start, std::int64_t end) {
    pred.assign(static_cast<std::size_t>(end - start), 0.0f);
    targets.assign(static_cast<std::size_t>(2 * (end - start)), 0.0f);
    return SampleQuery{pred, targets};
  };
  try {
    importance_sampler_pass(10, 2, 1000, 1.0f, short_answer);
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "the model's forward returned 10 values for 20 targets");
  }
}
