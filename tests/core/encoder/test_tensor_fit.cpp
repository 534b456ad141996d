/*
 * Checks the decisions around fitting a tensor: the loss line, the step counts, the choice between
 * in-memory and streaming training, the mapping of pools to source rows, early stopping, and the
 * texts shown to the user. Most groups use a table of cases in which inputs and expected results
 * stand side by side, and a parameterised test feeds each case to one function. Several expected
 * strings are compared in full, so a change of wording or rounding fails here. The last group
 * covers the random draws of the super-batch sampler, which must repeat exactly when the same
 * calls are made in the same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "encoder/resident_pools.hpp"
#include "encoder/tensor_fit.hpp"

namespace enc = quorlib::encoder;

namespace {

TEST(TensorLoss, EachTypeHasItsLineAndOthersAreRefused) {
  // The second argument is the quoted form of the name for the error text; the line itself depends
  // on the first.
  EXPECT_EQ(enc::tensor_loss_line("MSE", "'MSE'"), "Using MSE Loss.");
  EXPECT_EQ(enc::tensor_loss_line("MSE_REL_B3_03", "''"), "Using relative MSE Loss (B3 min scale 0.03, others 0.05).");
  EXPECT_EQ(enc::tensor_loss_line("MSE_LAI_FPAR", "''"), "Using MSE_LAI_FPAR Loss.");
  // Walks the published list, so a type added there without a line of its own fails here.
  for (std::string_view t : enc::kTensorLossTypes) EXPECT_NO_THROW(enc::tensor_loss_line(std::string(t), ""));
  // This name gets a different error from an unknown one, so callers can tell an unsupported loss
  // from a misspelt one.
  EXPECT_THROW(enc::tensor_loss_line("S2_SR", "'S2_SR'"), quorlib::NotImplementedError);
  try {
    // Names are case-sensitive, and the error repeats the quoted form it was given.
    enc::tensor_loss_line("mse", "'mse'");
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "loss_type must be one of: MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, "
                                     "MSE_SAM, MSE_LAI_FPAR (got 'mse')");
  }
}

// The first two rows are the arguments of plan_tensor_steps in order, and the last row holds the
// counts expected from them.
struct StepCase {
  std::int64_t valid, batch, epochs;
  double warmup_frac, extra_frac;
  std::int64_t pass_steps, passes, uniform, warmup, extra;
};
class TensorStepsTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(TensorStepsTest, PassesAndImportanceSteps) {
  const StepCase c = GetParam();
  const enc::TensorStepPlan p = enc::plan_tensor_steps(c.valid, c.batch, c.epochs, c.warmup_frac, c.extra_frac);
  EXPECT_EQ(p.pass_steps, c.pass_steps);
  EXPECT_EQ(p.passes, c.passes);
  EXPECT_EQ(p.epoch_steps, c.pass_steps * c.passes);
  EXPECT_EQ(p.uniform_steps, c.uniform);
  EXPECT_EQ(p.importance_warmup, c.warmup);
  EXPECT_EQ(p.importance_steps, c.extra);
  // Importance steps come on top of the uniform ones and do not replace any of them.
  EXPECT_EQ(p.optimizer_steps, c.uniform + c.extra);
  // The resident pools' run repeats passes by the same rule.
  EXPECT_EQ(enc::plan_resident_run(c.valid, c.batch, c.epochs, c.valid, 0.0, 0.0).passes_per_epoch, c.passes);
}
// The second case traced: 3 * 67 * 10 = 2010 uniform steps, half of them warm-up, and 0.125 of the
// remaining 1005 is 125.6, cut to 125. In the last case one step a pass needs 2005 passes, and
// half of 2005 is cut to 1002.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorStepsTest,
    ::testing::Values(
        // small: passes repeat until 2,005 steps (ceil(2005 / 10) = 201 a epoch, 3 a pass -> 67 passes)
        StepCase{300, 100, 10, 0.5, 0.0, 3, 67, 2010, 1005, 0},
        // importance: 12.5 % of the steps after the warm-up, truncated
        StepCase{300, 100, 10, 0.5, 0.125, 3, 67, 2010, 1005, 125},
        // a million valid samples and more: one pass an epoch
        StepCase{1000000, 1000, 2, 0.25, 0.5, 1000, 1, 2000, 500, 750},
        // a batch above the samples: one step a pass
        StepCase{10, 4096, 1, 0.5, 0.0, 1, 2005, 2005, 1002, 0}));

TEST(TensorSteps, ExtremeSettingsStayCounts) {
  EXPECT_THROW(enc::plan_tensor_steps(10, 0, 1, 0.5, 0.0), quorlib::ValueError);
  // 2000000 steps times INT64_MAX / 2 epochs does not fit in 64 bits, so the product, and the sum
  // with the importance steps, must stop at the maximum instead of wrapping.
  const enc::TensorStepPlan huge = enc::plan_tensor_steps(2000000, 1, INT64_MAX / 2, 0.5, 1e300);
  EXPECT_EQ(huge.uniform_steps, INT64_MAX);
  EXPECT_EQ(huge.optimizer_steps, INT64_MAX);
  // Converting NaN to an integer is undefined in C++, so such a fraction has to be caught and
  // counts as zero steps.
  const enc::TensorStepPlan nan = enc::plan_tensor_steps(300, 100, 10, std::nan(""), std::nan(""));
  EXPECT_EQ(nan.importance_warmup, 0);
  EXPECT_EQ(nan.importance_steps, 0);
}

TEST(TensorSteps, SummaryLines) {
  const enc::TensorStepPlan p = enc::plan_tensor_steps(300, 100, 10, 0.5, 0.125);
  // The ratio is valid over total, 300 / 400; the arguments come in the order batch, valid, total.
  EXPECT_EQ(enc::tensor_plan_lines(p, 100, 300, 400),
            (std::vector<std::string>{"Total Pixels: 400", "Valid Pixels: 300 (Ratio: 75.00%)",
                                      "Total Steps: 2010 uniform + 125 importance (Batch Size: 100, 67 complete "
                                      "pass(es)/epoch)"}));
}

struct RouteCase {
  const char* name;
  enc::TensorRouteInput in;
  bool streaming;
  std::vector<std::string> lines;
};
class TensorRouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(TensorRouteTest, Decides) {
  const RouteCase& c = GetParam();
  const enc::TensorRoute r = enc::route_tensor_fit(c.in);
  EXPECT_EQ(r.streaming, c.streaming) << c.name;
  EXPECT_EQ(r.lines, c.lines) << c.name;
}

// A double, so that sizes such as 0.25 GB can be written as fractions.
constexpr double kGiB = 1073741824.0;
// The threshold is passed as text, the form in which a user's setting arrives; without it the
// cutoff comes from the defaults.
enc::TensorRouteInput route_in(double gb, std::optional<std::string> threshold = std::nullopt) {
  enc::TensorRouteInput in;
  in.data_bytes = gb * kGiB;
  in.threshold_gb = std::move(threshold);
  return in;
}
// Adds the device figures that replace the host default; the importance flag also brings the free
// memory into the decision.
enc::TensorRouteInput on_device(enc::TensorRouteInput in, double total_gb, double free_gb, bool importance) {
  in.device_total_bytes = total_gb * kGiB;
  in.device_free_bytes = free_gb * kGiB;
  in.importance = importance;
  in.total_pixels = 1000;
  in.valid_count = 1000;
  return in;
}
// Such a source goes to streaming whatever its size, even at 0 GB.
enc::TensorRouteInput with_source(enc::TensorRouteInput in) {
  in.streaming_source = true;
  return in;
}

// Half of a 3 GB device is 1.5 GB, raised to the minimum of 2.0, so 1.5 GB stays in memory. The
// setting 0.25 prints as 0.2 because an exact tie rounds to the even digit. In the importance
// cases 1.0 GB is below the cutoff of 8.0 both times, so the free memory decides: 2.0 GB free
// counts as 1.8, less than the footprint of about 2.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorRouteTest,
    ::testing::Values(
        RouteCase{"host default", route_in(1.0), false, {"  [router] in-memory cutoff 6.0 GB  (this chunk 1.00 GB)"}},
        RouteCase{"above the host default", route_in(7.0), true,
                  {"  [router] in-memory cutoff 6.0 GB  (this chunk 7.00 GB)"}},
        RouteCase{"the setting", route_in(0.5, " 0.25 "), true,
                  {"  [router] in-memory cutoff 0.2 GB  (this chunk 0.50 GB)"}},
        RouteCase{"half the device, at least 2 GB", on_device(route_in(1.5), 3.0, 3.0, false), false,
                  {"  [router] in-memory cutoff 2.0 GB  (this chunk 1.50 GB)"}},
        RouteCase{"a streaming source", with_source(route_in(0.0)), true,
                  {"  [router] in-memory cutoff 6.0 GB  (this chunk 0.00 GB)",
                   "Force Streaming Mode: zarr_streaming source detected."}},
        RouteCase{"importance beyond the free memory", on_device(route_in(1.0), 16.0, 2.0, true), true,
                  {"  [router] in-memory cutoff 8.0 GB  (this chunk 1.00 GB)",
                   "  [importance] Full-GPU footprint ~2.0 GB > 1.8 GB free -> routing to streaming (per-pool "
                   "importance, works at any size)"}},
        RouteCase{"importance within it", on_device(route_in(1.0), 16.0, 4.0, true), false,
                  {"  [router] in-memory cutoff 8.0 GB  (this chunk 1.00 GB)"}}));

TEST(TensorRoute, AnUnreadableSettingIsRefused) {
  // Text that is no number raises an error instead of quietly falling back to the default cutoff.
  EXPECT_THROW(enc::route_tensor_fit(route_in(1.0, "six")), quorlib::ValueError);
}

}  // namespace

namespace {

TEST(TensorPool, FramesOfTheDrawnChunks) {
  EXPECT_EQ(enc::pool_chunk_count(10, 4), 3);  // the trailing two frames form a shorter chunk
  // An empty source still counts as one chunk, and on the next line a chunk size of 0 is treated
  // as 1.
  EXPECT_EQ(enc::pool_chunk_count(0, 4), 1);
  EXPECT_EQ(enc::pool_chunk_count(10, 0), 10);
  const std::vector<std::int64_t> order = {2, 0, 1};
  // Chunk 2 starts at frame 8 and is cut at the 10 existing frames; chunk 0 follows with frames 0
  // to 3. The drawn order of the chunks is kept.
  EXPECT_EQ(enc::pool_frames(order, 2, 4, 10), (std::vector<std::int64_t>{8, 9, 0, 1, 2, 3}));
  // Asking for 32 chunks when three were drawn gives all three and reads no further.
  EXPECT_EQ(enc::pool_frames(order, 32, 4, 10), (std::vector<std::int64_t>{8, 9, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(enc::pool_frames(order, 0, 4, 10).empty());
}

TEST(TensorPool, PositionsBecomeSourceRows) {
  // With 6 positions a frame, pool position p becomes frames[p / 6] * 6 + p % 6. Position 5 is in
  // frame 8, so 8 * 6 + 5 = 53, and position 13 is in the third entry, frame 0, so 0 * 6 + 1 = 1.
  const std::vector<std::int64_t> frames = {8, 9, 0};
  EXPECT_EQ(enc::pool_to_source(std::vector<std::int64_t>{0, 5, 6, 13}, frames, 6),
            (std::vector<std::int64_t>{48, 53, 54, 1}));
  // Three frames of 6 give positions 0 to 17, so 18 is the first one outside.
  EXPECT_THROW(enc::pool_to_source(std::vector<std::int64_t>{18}, frames, 6), quorlib::IndexError);
  EXPECT_THROW(enc::pool_to_source(std::vector<std::int64_t>{-1}, frames, 6), quorlib::IndexError);
}

TEST(TensorPool, ASourceWithoutFiniteValuesIsRefused) {
  // The limit depends on the second argument: 16 empty draws in a row are refused for 1, and 64
  // for 16. Each pair of checks sits on either side of its limit.
  EXPECT_NO_THROW(enc::check_empty_draws(15, 1));
  EXPECT_THROW(enc::check_empty_draws(16, 1), quorlib::RuntimeError);
  EXPECT_NO_THROW(enc::check_empty_draws(63, 16));
  try {
    enc::check_empty_draws(64, 16);
    FAIL();
  } catch (const quorlib::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "the streaming source yields no finite value to train on (64 draws in a row)");
  }
}

}  // namespace

namespace {

// Epoch means fed in turn; the epoch the run stops after (0: it does not).
struct EarlyStopCase {
  const char* name;
  enc::EarlyStopOptions options;
  std::vector<double> means;
  std::int64_t stopped_at;
};
class TensorEarlyStopTest : public ::testing::TestWithParam<EarlyStopCase> {};

TEST_P(TensorEarlyStopTest, StopsAfterPatienceEpochsWithoutImprovement) {
  const EarlyStopCase& c = GetParam();
  enc::TensorEarlyStop stop(c.options);
  std::int64_t epoch = 0;
  // Epochs are numbered from 1, and feeding ends at the first call that reports a stop, as a
  // training loop would do.
  for (const double m : c.means)
    if (stop.epoch_done(++epoch, m)) break;
  EXPECT_EQ(stop.stopped_at().value_or(0), c.stopped_at) << c.name;
}

// Fills the options in field order with early stopping switched on.
enc::EarlyStopOptions stop_options(std::int64_t patience, double delta, std::int64_t warmup, double alpha) {
  return {true, patience, delta, warmup, alpha};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TensorEarlyStopTest,
    ::testing::Values(
        EarlyStopCase{"flat after the warm-up", stop_options(2, 0.1, 1, 1.0), {1, 1, 1, 1}, 3},
        // during the warm-up a flat loss counts nothing
        EarlyStopCase{"flat in the warm-up", stop_options(2, 0.1, 3, 1.0), {1, 1, 1, 1}, 4},
        // an improvement by more than the relative delta clears the count
        EarlyStopCase{"steady improvement", stop_options(2, 0.1, 1, 1.0), {1, 0.8, 0.6, 0.5, 0.4}, 0},
        EarlyStopCase{"improvement below the delta", stop_options(2, 0.1, 1, 1.0), {1, 0.95, 0.92}, 3},
        // smoothed: 1, then 0.5 (alpha 0.5 over means 1, 0), no improvement by 60 %
        EarlyStopCase{"smoothed loss", stop_options(1, 0.6, 1, 0.5), {1, 0, 0}, 2},
        // the warm-up lowers the best without the delta: 0.4 is no improvement on 0.6
        EarlyStopCase{"best from the warm-up", stop_options(1, 0.5, 3, 1.0), {1, 0.6, 0.4}, 3}));

TEST(TensorEarlyStop, TitleOnceStopped) {
  enc::TensorEarlyStop stop(stop_options(1, 0.0, 0, 0.5));
  EXPECT_FALSE(stop.epoch_done(1, 0.5));
  // The smoothed loss is 0.5 * 1.0 + 0.5 * 0.5 = 0.75, worse than the best of 0.5, so a patience
  // of 1 ends here. The title shows this smoothed value, not the last mean of 1.0.
  EXPECT_TRUE(stop.epoch_done(2, 1.0));
  EXPECT_EQ(stop.stopped_title("Training (Stream)"), "Training (Stream)  [early stop @ epoch 2 ema=7.500e-01]");
}

TEST(TensorProgress, PostfixAndLines) {
  using Postfix = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(enc::tensor_progress_postfix(0.0125, 0.01, 0.001, std::nullopt),
            (Postfix{{"loss", "1.25e-02"}, {"mse", "1.00e-02"}, {"lr", "1.00e-03"}}));
  // A NaN loss is replaced by the second value. The last argument switches the other entry to a
  // percentage, sqrt(0.0004 * 25) = 0.1, and drops the learning rate.
  EXPECT_EQ(enc::tensor_progress_postfix(std::nan(""), 0.0004, 0.001, 25.0),
            (Postfix{{"loss", "4.00e-04"}, {"rrmse", "10.00%"}}));
  // Unlike NaN, infinity is shown as it is.
  EXPECT_EQ(enc::tensor_progress_postfix(INFINITY, -1.0, 0.0, std::nullopt),
            (Postfix{{"loss", "inf"}, {"mse", "-1.00e+00"}, {"lr", "0.00e+00"}}));
  EXPECT_EQ(enc::tensor_progress_postfix(0, -1.0, 0, 1.0)[1].second, "0.00%");  // a negative loss is no RRMSE
  // The sizes are in units of 1048576 bytes: 12e6 bytes are 11.4 and print as 11.
  EXPECT_EQ(enc::tensor_sampling_line(3000000, 12e6),
            "  [sampling] without-replacement over 3000000 valid pixels (CPU index 11 MB, strided, ~2 MB/step to "
            "device)");
  EXPECT_EQ(enc::tensor_importance_line(100, 0.5, 0.125, 1.0, 30),
            "  [importance] ON: uniform warmup 100 steps (50%), then +12.5% error^1.0 correction steps; refresh every "
            "30 uniform steps");
  EXPECT_EQ(enc::tensor_stream_importance_line(7, 0.25, 0.5, 0.5),
            "  [importance] ON (streaming, per-pool): uniform warmup 7 steps (25%), then error^0.5 correction within "
            "each pool (+50.0% steps)");
}

TEST(TensorProgress, Periods) {
  EXPECT_EQ(enc::tensor_importance_refresh(10, 3.0), 30);
  // 10 * 0.05 is less than one step, so the period is raised to 1; a period of 0 could never come
  // round.
  EXPECT_EQ(enc::tensor_importance_refresh(10, 0.05), 1);
  EXPECT_EQ(enc::tensor_importance_refresh(10, std::nan("")), 1);
  // 50 batches of 1000 are just 50000 rows, so the lower limit of 4194304 applies.
  EXPECT_EQ(enc::tensor_super_batch(1000), 4194304);
  // 50 * 524287 = 26214350, and the next lower multiple of 4 is 26214348.
  EXPECT_EQ(enc::tensor_super_batch(524287), 26214348);  // 50 batches, down to a multiple of 4
  // Here 50 batches would exceed 64 bits, so the result must be bounded and still divisible by 4.
  EXPECT_EQ(enc::tensor_super_batch(INT64_MAX / 10) % 4, 0);
}

struct RangeCase {
  // Minimum and maximum of each band in turn, so two bands take four numbers.
  std::vector<double> ranges;
  std::int64_t columns;
  std::vector<double> mins, spans;  // empty: refused
};
class RrmseRangesTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RrmseRangesTest, ColumnsTakeTheirBandsRange) {
  const RangeCase& c = GetParam();
  if (c.mins.empty()) {
    try {
      enc::rrmse_column_ranges(c.ranges, c.columns);
      FAIL();
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "MSE_RRMSE output dimension does not match band data ranges");
    }
    // Leaves before the comparisons below, which have no expected values in a refused case.
    return;
  }
  const enc::ColumnRanges r = enc::rrmse_column_ranges(c.ranges, c.columns);
  EXPECT_EQ(r.mins, c.mins);
  EXPECT_EQ(r.spans, c.spans);
}
// Columns repeat the bands in turn, so column c takes band c % bands: four columns of two bands
// get the minimums 0, -1, 0, -1. Three columns cannot be split evenly over two bands and are
// refused.
INSTANTIATE_TEST_SUITE_P(Cases, RrmseRangesTest,
                         ::testing::Values(RangeCase{{0, 1}, 2, {0, 0}, {1, 1}},
                                           // a 2 x 1 block of two bands: band, band, band, band
                                           RangeCase{{0, 2, -1, 1}, 4, {0, -1, 0, -1}, {2, 2, 2, 2}},
                                           RangeCase{{0, 2, -1, 1}, 3, {}, {}},
                                           // no band at all is refused, not a division by zero
                                           RangeCase{{}, 3, {}, {}}));

TEST(RrmseRanges, WeightsLine) {
  const std::vector<double> power = {0.25, 1.0 / 3.0}, weights = {1.5, 0.5};
  // Numbers follow NumPy's array style: at most four decimals, no trailing zeros, and a bare point
  // after a whole number, as in 2. below.
  EXPECT_EQ(enc::rrmse_weights_line(power, weights),
            "TCNN loss: global band-wise relative MSE (power=[0.25 0.3333], weights=[1.5 0.5])");
  EXPECT_EQ(enc::rrmse_weights_line(std::vector<double>{2.0}, std::vector<double>{1.0}),
            "TCNN loss: global band-wise relative MSE (power=[2.], weights=[1.])");
}

}  // namespace

namespace {

TEST(TensorTrainMode, OneModeUnderThreeNames) {
  for (const char* given : {"", "tcnn", "tcnn_cuda"}) {
    const enc::TensorTrainMode m = enc::tensor_train_mode(given);
    EXPECT_EQ(m.mode, "tcnn_cuda") << given;
    EXPECT_EQ(m.backend, "tcnn") << given;
    EXPECT_EQ(m.device, "cuda") << given;
  }
  // The match is exact, so neither another device nor upper case is accepted.
  for (const char* given : {"tcnn_cpu", "native", "TCNN"}) {
    try {
      enc::tensor_train_mode(given);
      FAIL() << given;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "tcnn compressor only supports train_mode='tcnn_cuda'");
    }
  }
}

// Every draw of the super-batch sampler comes from its own generator: a
// sampler made later, after other draws anywhere, draws the same; its passes
// start inside the rows with a stride coprime with their count, its pools
// take every chunk once and its positions lie inside the pool.
TEST(SuperBatchDraws, OwnGeneratorPassesChunksAndPositions) {
  enc::SuperBatchDraws first;
  // Collects every result in call order; the second sampler below has to reproduce this list.
  std::vector<std::int64_t> seen;
  for (const std::int64_t n : {1, 2, 3, 4, 10, 97, 1000, 1 << 20}) {
    const auto start = first.pass(n);
    EXPECT_GE(start.offset, 0) << n;
    EXPECT_LT(start.offset, n) << n;
    if (n <= 2) {
      // With one or two rows there is nothing to choose, so the stride is fixed at 1.
      EXPECT_EQ(start.stride, 1) << n;
    } else {
      EXPECT_GE(start.stride, n / 4 + 1) << n;
      EXPECT_LT(start.stride, n) << n;
      // A stride that shares no factor with n visits each row once before it returns to the start;
      // with n = 10, a stride of 4 would reach just five rows.
      EXPECT_EQ(std::gcd(start.stride, n), 1) << n;
    }
    seen.push_back(start.offset);
    seen.push_back(start.stride);
  }
  for (const std::int64_t chunks : {0, 1, 2, 7, 100}) {
    std::vector<std::int64_t> order = first.chunk_order(chunks);
    // Recorded before the sort below, so the comparison at the end covers the shuffled order and
    // not just the contents.
    seen.insert(seen.end(), order.begin(), order.end());
    std::sort(order.begin(), order.end());
    std::vector<std::int64_t> all(static_cast<std::size_t>(chunks));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all) << chunks;
  }
  const std::vector<std::int64_t> positions = first.positions(48, 5000);
  ASSERT_EQ(positions.size(), 5000u);
  // 5000 draws from 48 positions make it practically certain that both ends appear, so this checks
  // that 0 and 47 can be drawn and that nothing lies beyond them.
  EXPECT_EQ(*std::min_element(positions.begin(), positions.end()), 0);
  EXPECT_EQ(*std::max_element(positions.begin(), positions.end()), 47);
  seen.insert(seen.end(), positions.begin(), positions.end());

  // Draws from a differently seeded sampler in between; if the samplers shared a generator, the
  // results of the next one would shift.
  enc::SuperBatchDraws other(7);
  (void)other.positions(1000, 1000);
  enc::SuperBatchDraws again;
  std::vector<std::int64_t> repeated;
  // The sizes and the order of calls must match the first round exactly, because each draw moves
  // the generator on. Editing one list without the other breaks the comparison.
  for (const std::int64_t n : {1, 2, 3, 4, 10, 97, 1000, 1 << 20}) {
    const auto start = again.pass(n);
    repeated.push_back(start.offset);
    repeated.push_back(start.stride);
  }
  for (const std::int64_t chunks : {0, 1, 2, 7, 100}) {
    const std::vector<std::int64_t> order = again.chunk_order(chunks);
    repeated.insert(repeated.end(), order.begin(), order.end());
  }
  const std::vector<std::int64_t> more = again.positions(48, 5000);
  repeated.insert(repeated.end(), more.begin(), more.end());
  EXPECT_EQ(repeated, seen);
}

// The stride rule of every strided pass, whatever generator draws: a draw
// coprime with n within 128 draws, else 1.
TEST(SuperBatchDraws, CoprimeStrideTakesTheFirstCoprimeDrawOrOne) {
  // The draws stand in for a generator, and used is how many of them may be consumed. For n = 10,
  // 5 and 4 share a factor with it and 7 does not, so the third draw is taken. For 12, a 6 never
  // fits, so after 128 draws the stride falls back to 1.
  const struct {
    std::int64_t n;
    std::vector<std::int64_t> draws;
    std::int64_t stride;
    std::size_t used;
  } cases[]{{2, {}, 1, 0}, {10, {5, 4, 7}, 7, 3}, {97, {30}, 30, 1}, {12, std::vector<std::int64_t>(128, 6), 1, 128}};
  for (const auto& c : cases) {
    std::size_t used = 0;
    const std::int64_t stride = enc::coprime_stride(c.n, [&](std::int64_t lo, std::int64_t hi) {
      // The lower bound is included and the upper one is not, so a stride of n itself cannot be
      // drawn.
      EXPECT_EQ(lo, c.n / 4 + 1);
      EXPECT_EQ(hi, c.n);
      // at() throws past the end of the list, so one draw too many fails the test instead of
      // reading beyond the vector.
      return c.draws.at(used++);
    });
    EXPECT_EQ(stride, c.stride) << c.n;
    EXPECT_EQ(used, c.used) << c.n;
  }
}

}  // namespace
