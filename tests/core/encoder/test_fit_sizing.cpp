// Batch and workload sizing, byte texts, step plans and resident-pool budgets.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "encoder/fit_sizing.hpp"

using namespace quorlib::encoder;

// Checks the arithmetic that turns a requested batch size into the one a run uses, along with the
// step plan and the resident-pool budget that follow from sample counts and storage limits. The
// sizing calls take their settings as optional text, so a case passes the text directly and sets
// no environment variable. Training and workload sizing return a batch size with an optional
// reason, which is present when the batch was lowered. The expected reason strings are compared in
// full, so a change of wording, rounding or threshold shows up here. No test shares state with
// another, and their order does not matter.
TEST(FitSizing, FloorMultiple) {
  // A result never drops to zero: values of zero or less become 1, and a value below the multiple
  // is kept as it is, so 3000 stays 3000. Multiples of 0 and 1 leave the value alone, which also
  // avoids a division by zero. Otherwise the value goes down: 12287 / 4096 is 2 whole multiples,
  // giving 8192.
  const struct { std::int64_t v, m, want; } cases[] = {
      {0, 4096, 1}, {-5, 4096, 1}, {5000, 1, 5000}, {5000, 0, 5000}, {3000, 4096, 3000},
      {8191, 4096, 4096}, {3 * 4096 - 1, 4096, 8192}};
  for (const auto& c : cases) EXPECT_EQ(floor_multiple(c.v, c.m), c.want) << c.v << " " << c.m;
}

// Halves round to the even megabyte: 0.5 gives 0, 1.5 gives 2, 2.5 gives 2 again and 3.5 gives 4.
// Rounding halves up would fail the first and third of these. The reason strings below depend on
// this rounding.
TEST(FitSizing, FormatMb) {
  const struct { std::int64_t bytes; const char* text; } cases[] = {
      {0, "0 MB"}, {524288, "0 MB"}, {1048576, "1 MB"}, {1572864, "2 MB"},
      {2621440, "2 MB"}, {3670016, "4 MB"}, {8589934592, "8192 MB"}};
  for (const auto& c : cases) EXPECT_EQ(format_mb(c.bytes), c.text);
}

TEST(FitSizing, EnvironmentCapOnEveryDevice) {
  // The three settings are, in order, the overall cap, the share of storage to use and the WGPU
  // performance maximum; empty braces leave a setting unset.
  const BatchSizeSettings cap{std::string("65536"), {}, {}};
  const auto a = training_batch_size({"cuda", 0, 0}, 524288, cap);
  EXPECT_EQ(a.batch_size, 65536);
  EXPECT_EQ(a.reason.value_or(""), "env cap=65536");
  // A request already under the cap passes through without a reason, so callers can take a reason
  // to mean that the batch was changed.
  const auto b = training_batch_size({"cuda", 0, 0}, 4096, cap);
  EXPECT_EQ(b.batch_size, 4096);
  EXPECT_FALSE(b.reason);
  EXPECT_THROW(training_batch_size({"cpu", 0, 0}, 4096, {std::string(""), {}, {}}), quorlib::ValueError);
  // The message is checked as well as the type, because a bad cap and a bad batch size both raise
  // ValueError. FAIL covers the case where nothing is thrown.
  try {
    training_batch_size({"cpu", 0, 0}, 4096, {std::string("0"), {}, {}});
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "QUORLIB_NATIVE_BATCH_CAP must be positive");
  }
  try {
    training_batch_size({"cpu", 0, 0}, 0, cap);
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "batch_size must be positive");
  }
}

TEST(FitSizing, CpuAndPortableWgpu) {
  // The 1 GiB storage limit given here does not lower the batch on cpu or cuda; the storage rule
  // belongs to wgpu.
  EXPECT_EQ(training_batch_size({"cpu", 1 << 30, 0}, 524288, {}).batch_size, 524288);
  EXPECT_FALSE(training_batch_size({"cuda", 1 << 30, 0}, 524288, {}).reason);
  // A storage limit of 0 means unknown. The batch then falls back to the fixed 8192, and a request
  // of 4096 stays below that and gets no reason.
  const auto w = training_batch_size({"wgpu", 0, 0}, 524288, {});
  EXPECT_EQ(w.batch_size, 8192);
  EXPECT_EQ(w.reason.value_or(""), "fallback portable WGPU cap");
  EXPECT_FALSE(training_batch_size({"wgpu", 0, 0}, 4096, {}).reason);
}

TEST(FitSizing, StorageAwareWgpuCap) {
  // The cap is 75% of the storage limit divided by 8192 bytes a sample, floored to a multiple of
  // 4096 and held to the performance maximum. For 2 GiB that is 1610612736 / 8192 = 196608. One
  // byte less than 1 GiB gives 98303, which floors to 23 * 4096 = 94208, and also selects the
  // lower maximum of 192512, although the text still rounds to 1024 MB. At 4096 bytes the division
  // gives 0, which becomes 1.
  const struct { std::int64_t storage; std::int64_t batch; const char* reason; } cases[] = {
      {2147483648, 196608, "auto WGPU cap=196608 from storage limit 2048 MB at 75%, performance max=262144"},
      {1073741824, 98304, "auto WGPU cap=98304 from storage limit 1024 MB at 75%, performance max=262144"},
      {1073741823, 94208, "auto WGPU cap=94208 from storage limit 1024 MB at 75%, performance max=192512"},
      {8589934592, 262144, "auto WGPU cap=262144 from storage limit 8192 MB at 75%, performance max=262144"},
      {4096, 1, "auto WGPU cap=1 from storage limit 0 MB at 75%, performance max=192512"}};
  for (const auto& c : cases) {
    const auto r = training_batch_size({"wgpu", c.storage, 0}, 524288, {});
    EXPECT_EQ(r.batch_size, c.batch);
    EXPECT_EQ(r.reason.value_or(""), c.reason);
  }
  // The third device field replaces the 8192 bytes a sample: at 16384 the same storage holds half
  // as many, 98304.
  EXPECT_EQ(training_batch_size({"wgpu", 2147483648, 16384}, 524288, {}).batch_size, 98304);
  // Half of 2 GiB over 8192 bytes gives 131072, and the reason reports the share in use instead of
  // the default 75%.
  const auto half = training_batch_size({"wgpu", 2147483648, 0}, 524288, {{}, std::string("0.5"), {}});
  EXPECT_EQ(half.batch_size, 131072);
  EXPECT_NE(half.reason->find(" at 50%,"), std::string::npos);
  EXPECT_FALSE(training_batch_size({"wgpu", 2147483648, 0}, 100000, {}).reason);
  // A performance maximum set by hand is used exactly: 100000 is not a multiple of 4096 and is not
  // floored to one.
  EXPECT_EQ(training_batch_size({"wgpu", 8589934592, 0}, 524288, {{}, {}, std::string("100000")}).batch_size, 100000);
  // The share must lie above 0 and at most 1, and NaN is refused too. The request of 100 needs no
  // cap, so these cases show that settings are validated even when they would not change the
  // result.
  for (const char* bad : {"0", "1.5", "nan"})
    EXPECT_THROW(training_batch_size({"wgpu", 2147483648, 0}, 100, {{}, std::string(bad), {}}), quorlib::ValueError);
  EXPECT_NO_THROW(training_batch_size({"wgpu", 2147483648, 0}, 100, {{}, std::string("1"), {}}));
  EXPECT_THROW(training_batch_size({"wgpu", 2147483648, 0}, 100, {{}, {}, std::string("0")}), quorlib::ValueError);
}

TEST(FitSizing, WorkloadCap) {
  // Without a switch or a device, the workload cap is off and the request is returned unchanged.
  EXPECT_EQ(workload_batch_size(524288, 0, 100, std::nullopt).batch_size, 524288);
  // Spaces and letter case around the switch word do not matter.
  const std::optional<std::string> on(" ON ");
  // The cap is samples * epochs / 2005, floored to a multiple of 1024: 100000000 / 2005 is about
  // 49875, giving 48 * 1024 = 49152. A cap below 1024 is not floored, so 100000 / 2005, about
  // 49.9, gives 50. With 50000000 samples the cap exceeds the request, and with 0 samples there is
  // nothing to cap, so neither gives a reason.
  const struct { std::int64_t samples, epochs, batch; const char* reason; } cases[] = {
      {1000000, 100, 49152, "workload cap=49152 for 100 epochs/2005 min steps"},
      {10000, 10, 50, "workload cap=50 for 10 epochs/2005 min steps"},
      {50000000, 100, 524288, nullptr},
      {0, 7, 524288, nullptr}};
  for (const auto& c : cases) {
    const auto r = workload_batch_size(524288, c.samples, c.epochs, on);
    EXPECT_EQ(r.batch_size, c.batch);
    EXPECT_EQ(r.reason.has_value(), c.reason != nullptr);
    if (c.reason) {
      EXPECT_EQ(*r.reason, c.reason);
    }
  }
}

TEST(FitSizing, WorkloadCapIsOnByDefaultOnTheCpu) {
  using Text = std::optional<std::string>;
  // An unset or blank switch leaves the choice to the device, which turns the cap on for cpu alone
  // among these cases. A word that is not recognised, such as "other", counts as off even on the
  // CPU.
  const struct { Text text; std::optional<std::string_view> device; bool on; } cases[] = {
      {std::nullopt, "cpu", true},  {Text(""), "cpu", true},     {Text(" \t"), "cpu", true},
      {Text("yes"), "cpu", true},   {Text("off"), "cpu", false}, {Text("0"), "cpu", false},
      {Text("other"), "cpu", false}, {std::nullopt, "wgpu", false}, {std::nullopt, "cuda", false},
      {Text("1"), "wgpu", true},    {std::nullopt, std::nullopt, false}, {Text(""), std::nullopt, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(workload_cap_on(c.text, c.device), c.on) << c.text.value_or("<unset>") << " " << c.device.value_or("-");
  }
  EXPECT_EQ(workload_batch_size(524288, 10000, 10, std::string("on"), kDefaultMinSteps, "cpu").batch_size, 50);
  EXPECT_EQ(workload_batch_size(524288, 10000, 10, std::nullopt, kDefaultMinSteps, "wgpu").batch_size, 524288);
}

// The CPU default keeps a floor of samples a step (never above the sample
// count, nor the batch asked for); a switch set to on keeps the plain cap.
TEST(FitSizing, CpuDefaultKeepsAFloorOfSamplesAStep) {
  using Text = std::optional<std::string>;
  // The expected texts are built from the constant, so a new floor value needs no edit to the
  // strings. The cases still need it above 8192 and no higher than 392192.
  const std::string floor = std::to_string(kCpuMinStepSamples);
  const struct {
    const char* name;
    Text text;
    std::int64_t batch, samples, epochs, expected;
    std::string reason;  // empty: none
  } cases[] = {
      {"raised to the floor", std::nullopt, 524288, 491520, 30, kCpuMinStepSamples,
       "workload cap=" + floor + " for 30 epochs/2005 min steps, at least " + floor + " samples a step on the CPU"},
      {"blank switch", Text(" "), 524288, 491520, 30, kCpuMinStepSamples,
       "workload cap=" + floor + " for 30 epochs/2005 min steps, at least " + floor + " samples a step on the CPU"},
      {"every sample of a small cube", std::nullopt, 524288, 10000, 10, 10000,
       "workload cap=10000 for 10 epochs/2005 min steps, at least 10000 samples a step on the CPU"},
      {"cap above the floor", std::nullopt, 524288, 26214400, 30, 392192,
       "workload cap=392192 for 30 epochs/2005 min steps"},
      {"asked below the floor", std::nullopt, 8192, 491520, 30, 8192, ""},
      {"asked below the sample count", std::nullopt, 4096, 10000, 10, 4096, ""},
      {"no samples", std::nullopt, 524288, 0, 30, 524288, ""},
      {"switched on", Text("on"), 524288, 491520, 30, 7168, "workload cap=7168 for 30 epochs/2005 min steps"},
      {"switched off", Text("0"), 524288, 491520, 30, 524288, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For 491520 samples and 30 epochs the plain cap is 14745600 / 2005, about 7354, floored to
    // 7168; the CPU default raises that to the floor. A request of 8192 is already below the
    // floor, so it stays and carries no reason.
    const BatchChoice r = workload_batch_size(c.batch, c.samples, c.epochs, c.text, kDefaultMinSteps, "cpu");
    EXPECT_EQ(r.batch_size, c.expected);
    EXPECT_EQ(r.reason.value_or(""), c.reason);
  }
  // Device none and the GPU devices keep the plain cap when it is switched on.
  for (const std::optional<std::string_view> device : {std::optional<std::string_view>("wgpu"),
                                                       std::optional<std::string_view>("cuda"),
                                                       std::optional<std::string_view>()}) {
    EXPECT_EQ(workload_batch_size(524288, 491520, 30, Text("1"), kDefaultMinSteps, device).batch_size, 7168);
    EXPECT_FALSE(cpu_workload_default(std::nullopt, device));
  }
}

TEST(FitSizing, StepPlanOfTheWorkedExample) {
  // One pass needs 1000000 / 262144 = 3.8, so 4 steps. 100 epochs of 4 steps make 400, below the
  // minimum, so the total becomes 2005, and 2005 / 100 reports 20 steps an epoch.
  const StepPlan p = step_plan(1000000, 262144, 100);
  EXPECT_EQ(p.sampling_steps_per_pass, 4);
  EXPECT_EQ(p.total_steps, 2005);
  EXPECT_EQ(p.reporting_steps_per_epoch, 20);
  EXPECT_EQ(step_plan(10, 4, 1).sampling_steps_per_pass, 3);
}

TEST(FitSizing, ResidentPoolBudget) {
  // A sample takes 4 values of 2 bytes plus 12 bytes more, so 20. The limit of 1610612736 bytes
  // holds 80530636 samples, floored to 307 whole batches of 262144, which is 80478208.
  const auto b = resident_pool_budget(4294967296, 2, 4, 100000000, 10, 262144, true, {});
  EXPECT_EQ(b.pool_limit, 1610612736);
  EXPECT_EQ(b.bytes_per_sample, 20);
  EXPECT_TRUE(b.fits_one_batch);
  EXPECT_EQ(b.resident_capacity, 80478208);
  // Even the whole 1 MiB holds only 37449 samples of 28 bytes, fewer than one batch. The streaming
  // line stays empty because it depends on the total pool size and the index width, not on this
  // flag.
  const auto small = resident_pool_budget(1 << 20, 4, 4, 1000, 10, 262144, true, {});
  EXPECT_FALSE(small.fits_one_batch);
  EXPECT_EQ(small.host_streaming_line, "");
  const auto wide = resident_pool_budget(1 << 20, 4, 4, 1000, 10, 262144, false, {});
  EXPECT_EQ(wide.host_streaming_line,
            "Native indexed persistent pools require uint32 sample indices; using threaded host streaming.");
  // 1000000000 samples of 28 bytes are 26703 MB, over the 8192 MB budget.
  const auto over = resident_pool_budget(1 << 20, 4, 4, 1000000000, 10, 262144, true, {});
  EXPECT_EQ(over.host_streaming_line,
            "Native persistent pools exceed budget (26703 MB > 8192 MB); using threaded host streaming.");
  // Pools are on unless switched off, so an unknown value such as "2" leaves them on, the opposite
  // of the workload switch.
  EXPECT_FALSE(resident_pools_enabled(std::string(" OFF ")));
  EXPECT_TRUE(resident_pools_enabled(std::string("2")));
  EXPECT_TRUE(resident_pools_enabled(std::string("")));
  EXPECT_TRUE(resident_pools_enabled(std::nullopt));
}
