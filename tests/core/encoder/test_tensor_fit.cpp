#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/resident_pools.hpp"
#include "encoder/tensor_fit.hpp"

namespace enc = quorlib::encoder;

namespace {

TEST(TensorLoss, EachTypeHasItsLineAndOthersAreRefused) {
  EXPECT_EQ(enc::tensor_loss_line("MSE", "'MSE'"), "Using MSE Loss.");
  EXPECT_EQ(enc::tensor_loss_line("MSE_REL_B3_03", "''"), "Using relative MSE Loss (B3 min scale 0.03, others 0.05).");
  EXPECT_EQ(enc::tensor_loss_line("MSE_LAI_FPAR", "''"), "Using MSE_LAI_FPAR Loss.");
  for (std::string_view t : enc::kTensorLossTypes) EXPECT_NO_THROW(enc::tensor_loss_line(std::string(t), ""));
  EXPECT_THROW(enc::tensor_loss_line("S2_SR", "'S2_SR'"), quorlib::NotImplementedError);
  try {
    enc::tensor_loss_line("mse", "'mse'");
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "loss_type must be one of: MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, "
                                     "MSE_SAM, MSE_LAI_FPAR (got 'mse')");
  }
}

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
  EXPECT_EQ(p.optimizer_steps, c.uniform + c.extra);
  // The resident pools' run repeats passes by the same rule.
  EXPECT_EQ(enc::plan_resident_run(c.valid, c.batch, c.epochs, c.valid, 0.0, 0.0).passes_per_epoch, c.passes);
}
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
  const enc::TensorStepPlan huge = enc::plan_tensor_steps(2000000, 1, INT64_MAX / 2, 0.5, 1e300);
  EXPECT_EQ(huge.uniform_steps, INT64_MAX);
  EXPECT_EQ(huge.optimizer_steps, INT64_MAX);
  const enc::TensorStepPlan nan = enc::plan_tensor_steps(300, 100, 10, std::nan(""), std::nan(""));
  EXPECT_EQ(nan.importance_warmup, 0);
  EXPECT_EQ(nan.importance_steps, 0);
}

TEST(TensorSteps, SummaryLines) {
  const enc::TensorStepPlan p = enc::plan_tensor_steps(300, 100, 10, 0.5, 0.125);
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

constexpr double kGiB = 1073741824.0;
enc::TensorRouteInput route_in(double gb, std::optional<std::string> threshold = std::nullopt) {
  enc::TensorRouteInput in;
  in.data_bytes = gb * kGiB;
  in.threshold_gb = std::move(threshold);
  return in;
}
enc::TensorRouteInput on_device(enc::TensorRouteInput in, double total_gb, double free_gb, bool importance) {
  in.device_total_bytes = total_gb * kGiB;
  in.device_free_bytes = free_gb * kGiB;
  in.importance = importance;
  in.total_pixels = 1000;
  in.valid_count = 1000;
  return in;
}
enc::TensorRouteInput with_source(enc::TensorRouteInput in) {
  in.streaming_source = true;
  return in;
}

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
  EXPECT_THROW(enc::route_tensor_fit(route_in(1.0, "six")), quorlib::ValueError);
}

}  // namespace

namespace {

TEST(TensorPool, FramesOfTheDrawnChunks) {
  EXPECT_EQ(enc::pool_chunk_count(10, 4), 3);  // the trailing two frames form a shorter chunk
  EXPECT_EQ(enc::pool_chunk_count(0, 4), 1);
  EXPECT_EQ(enc::pool_chunk_count(10, 0), 10);
  const std::vector<std::int64_t> order = {2, 0, 1};
  EXPECT_EQ(enc::pool_frames(order, 2, 4, 10), (std::vector<std::int64_t>{8, 9, 0, 1, 2, 3}));
  EXPECT_EQ(enc::pool_frames(order, 32, 4, 10), (std::vector<std::int64_t>{8, 9, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(enc::pool_frames(order, 0, 4, 10).empty());
}

TEST(TensorPool, PositionsBecomeSourceRows) {
  const std::vector<std::int64_t> frames = {8, 9, 0};
  EXPECT_EQ(enc::pool_to_source(std::vector<std::int64_t>{0, 5, 6, 13}, frames, 6),
            (std::vector<std::int64_t>{48, 53, 54, 1}));
  EXPECT_THROW(enc::pool_to_source(std::vector<std::int64_t>{18}, frames, 6), quorlib::IndexError);
  EXPECT_THROW(enc::pool_to_source(std::vector<std::int64_t>{-1}, frames, 6), quorlib::IndexError);
}

TEST(TensorPool, ASourceWithoutFiniteValuesIsRefused) {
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
