/*
 * Checks how training samples are split into pools that fit a capacity, and how a run goes through
 * them. A plan fixes pool sizes, passes per epoch and step counts; the runner then uploads pools
 * of sample positions, selects one and asks a trainer for steps. The trainer here does no
 * training: it writes down the positions of each step, so the tests can compare the steps taken
 * with the plan. The runner has to append a pool before selecting it, and select it before the
 * first step. Separate tests cover the strides, the position lists and the printed text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "common/errors.hpp"
#include "encoder/resident_pools.hpp"

namespace enc = quorlib::encoder;

struct PlanCase {
  std::int64_t valid, batch, epochs, pass_steps, passes, uniform;
};
class ResidentPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ResidentPlanTest, PassesPerEpoch) {
  const PlanCase c = GetParam();
  // The capacity equals the sample count, which gives a single pool, and the importance fraction
  // is 0. The total is therefore uniform steps alone.
  const enc::ResidentPlan p = enc::plan_resident_run(c.valid, c.batch, c.epochs, c.valid, 0.0, 0.1);
  EXPECT_EQ(p.pass_steps, c.pass_steps);
  EXPECT_EQ(p.passes_per_epoch, c.passes);
  EXPECT_EQ(p.uniform_steps_per_epoch, c.uniform);
  EXPECT_EQ(p.total_steps, c.epochs * c.uniform);
}
// Shorter runs get more passes per epoch. At 300 / 100 = 3 steps a pass, 100 epochs take 7 passes,
// 21 steps each and 2,100 in all, while 10 epochs take 67 passes, 201 steps each and 2,010 in all.
// With 0 epochs the figures per epoch stay positive and the total is 0.
INSTANTIATE_TEST_SUITE_P(Cases, ResidentPlanTest,
                         ::testing::Values(PlanCase{300, 100, 100, 3, 7, 21}, PlanCase{300, 100, 10, 3, 67, 201},
                                           PlanCase{1000000, 1000, 1, 1000, 1, 1000},
                                           PlanCase{300, 100, 0, 3, 669, 2007}));

TEST(ResidentPlan, PoolSizesOffsetsAndCorrection) {
  const enc::ResidentPlan p = enc::plan_resident_run(10, 2, 4, 4, 0.125, 0.5);
  // Pools are filled to the capacity of 4 and the last takes the rest, so 10 samples give 4, 4 and
  // 2. Each offset is the sum of the sizes before it.
  EXPECT_EQ(p.pool_sizes, (std::vector<std::int64_t>{4, 4, 2}));
  EXPECT_EQ(p.pool_offsets, (std::vector<std::int64_t>{0, 4, 8}));
  // Half of the 4 epochs are warm-up.
  EXPECT_EQ(p.warmup_epochs, 2);
  // Four samples in batches of 2 make 2 steps, and 2 * 0.125 = 0.25 still gives one whole
  // correction step.
  EXPECT_EQ(p.correction_steps(4), 1);
  const enc::ResidentPlan q = enc::plan_resident_run(300, 100, 10, 300, 0.125, 0.0);
  EXPECT_EQ(q.correction_steps(300), 1);
  // Without warm-up all 10 epochs carry the correction, one extra step per pass for the single
  // pool.
  EXPECT_EQ(q.total_steps, 10 * q.uniform_steps_per_epoch + 10 * q.passes_per_epoch * 1);
}

TEST(ResidentPlan, ImportanceFraction) {
  // With the flag false, -1 gives 0 and no error; without a text and with the flag true the
  // fraction is 0.125.
  EXPECT_EQ(enc::importance_extra_fraction(std::string("-1"), false), 0.0);
  EXPECT_EQ(enc::importance_extra_fraction(std::nullopt, true), 0.125);
  // NaN needs a check of its own, since a plain comparison with 0 is false for it.
  for (const char* bad : {"-0.5", "inf", "nan"})
    EXPECT_THROW(enc::importance_extra_fraction(std::string(bad), true), quorlib::ValueError) << bad;
}

TEST(ResidentPlan, SummaryLines) {
  const enc::ResidentPlan p = enc::plan_resident_run(3000, 1000, 10, 1000, 0.125, 0.1);
  // The second argument is the bytes of one sample. The size printed is that of one pool, 1,000 *
  // 1,048,576 bytes = 1000 MB, not of all 3,000 samples.
  const auto lines = enc::resident_summary_lines(p, 1048576);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Native resident GPU passes: 1,000 of 3,000 samples per pool, 1000 MB, 3 pool(s)/pass");
  EXPECT_EQ(lines[2], "Native importance correction: starts after 1 epoch(s), +12.5% weighted steps per resident pool");
  const auto none = enc::resident_summary_lines(enc::plan_resident_run(300, 100, 0, 300, 0.0, 0.1), 12);
  // Without an importance fraction the correction line is left out, and the step counts move up to
  // index 2. Here 300 * 12 = 3,600 bytes print as 0 MB.
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0], "Native resident GPU passes: all 300 samples, 0 MB, 1 pool(s)/pass");
  EXPECT_EQ(none[2], "Native optimizer steps: 0 uniform + 0 importance");
}

// A walk that adds the stride modulo the count visits each index once only if the two share no
// factor. For 6, stride 5 from 0 gives 0, 5, 4, 3, 2, 1, but stride 2 would repeat 0, 2, 4. Counts
// of 1 and 2 leave 1 as the only answer.
TEST(ResidentPools, RandomStrideIsCoprime) {
  enc::FitRandom rng(1);
  EXPECT_EQ(enc::random_stride(rng, 1), 1u);
  EXPECT_EQ(enc::random_stride(rng, 2), 1u);
  for (std::uint64_t count : {3u, 4u, 6u, 97u, 1000u}) {
    for (int k = 0; k < 50; ++k) {
      const std::uint64_t s = enc::random_stride(rng, count);
      EXPECT_GE(s, 1u);
      EXPECT_LT(s, count);
      EXPECT_EQ(std::gcd(s, count), 1u);
      if (count == 6) {
        EXPECT_TRUE(s == 1u || s == 5u);
      }
    }
  }
}

TEST(ResidentPools, Thousands) {
  EXPECT_EQ(enc::thousands(0), "0");
  EXPECT_EQ(enc::thousands(999), "999");
  // Groups after the first keep their leading zeros, so this must not come out as 1,0.
  EXPECT_EQ(enc::thousands(1000), "1,000");
  EXPECT_EQ(enc::thousands(1234567), "1,234,567");
}

TEST(ResidentPools, PoolsPartitionTheValidSamples) {
  std::vector<std::int64_t> valid(1003);
  for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = static_cast<std::int64_t>(3 * i + 1);
  // A multiset keeps repeats, so its size counts all positions handed out; the set below drops
  // them. Both sizes at 1003 mean that no sample came twice.
  std::multiset<std::uint32_t> seen;
  for (std::uint64_t first = 0; first < valid.size(); first += 250) {
    // The last two arguments are the same for each chunk, so that the chunks are pieces of one
    // ordering and do not overlap. The chunks hold 250 four times and then 3.
    const auto pool = enc::pool_positions<std::int64_t>(valid, first, std::min<std::uint64_t>(250, valid.size() - first), 7, 11);
    seen.insert(pool.begin(), pool.end());
  }
  EXPECT_EQ(seen.size(), valid.size());
  EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()).size(), valid.size());
  // Positions are handed out as 32-bit numbers, so 2^33 has to be refused, not cut short.
  const std::vector<std::uint64_t> big{5, 1ull << 33};
  EXPECT_THROW(enc::pool_positions<std::uint64_t>(big, 0, 2, 1, 0), quorlib::ValueError);
}

// A trainer that keeps its pools as position lists and records every step.
struct RecordingTrainer : enc::ResidentPoolTrainer {
  std::vector<std::vector<std::uint32_t>> pools;
  // A selected value of -1 means no pool. The counters run over the whole life of the trainer;
  // clear_pools does not reset them.
  std::int64_t selected = -1, uploads = 0, refreshes = 0, importance_steps = 0, range_steps = 0, reads = 0;
  // Zero-based number of the upload that throws: 2 fails the third. The default -1 matches none,
  // since uploads counts up from 0.
  std::int64_t fail_on_upload = -1;
  // The loss of a read step: 1 / step by default.
  std::function<std::optional<double>(std::int64_t)> loss = [](std::int64_t step) {
    // Steps are numbered from 1, so the division is defined and the loss falls steadily.
    return std::optional<double>(1.0 / static_cast<double>(step));
  };
  std::vector<std::string> lines;
  // Per selected-pool sweep: the positions trained.
  std::map<std::int64_t, std::vector<std::uint32_t>> sweep;
  // Completed sweeps in the order they ended, each with its positions in training order.
  std::vector<std::vector<std::uint32_t>> finished_sweeps;
  bool progress_open = false;

  void clear_pools() override { pools.clear(); selected = -1; }
  void append_pool(std::vector<std::uint32_t> p) override {
    // The counter moves on even when the upload throws, and the failed pool is not stored.
    if (uploads++ == fail_on_upload) throw quorlib::RuntimeError("device lost");
    pools.push_back(std::move(p));
  }
  void select_pool(std::int64_t i) override {
    // ASSERT returns early, which works here because the method is void; range_step returns a
    // value and has to use EXPECT.
    ASSERT_LT(i, static_cast<std::int64_t>(pools.size()));
    selected = i;
  }
  void set_importance_alpha(double) override {}
  void refresh_cdf() override { ++refreshes; }
  std::optional<double> range_step(std::int64_t start, std::int64_t stride, std::int64_t count, double lr,
                                   bool read) override {
    EXPECT_GT(lr, 0.0);
    // With no pool selected, -1 becomes a huge index and at() throws.
    const auto& pool = pools.at(static_cast<std::size_t>(selected));
    const auto n = static_cast<std::int64_t>(pool.size());
    EXPECT_TRUE(start >= 0 && start < n);
    auto& cur = sweep[selected];
    // Steps walk the pool as a ring. With n = 6, start 4 and stride 5, three samples come from
    // indexes 4, 3 and 2.
    for (std::int64_t k = 0; k < count; ++k) cur.push_back(pool[static_cast<std::size_t>((start + k * stride) % n)]);
    // The batches of a pass have to land exactly on the pool size. One that ran past it would
    // never close the sweep, and the sweep count in the run test would come out short.
    if (static_cast<std::int64_t>(cur.size()) == n) {
      finished_sweeps.push_back(cur);
      cur.clear();
    }
    ++range_steps;
    // On an unread step the loss function is not called. On a read one it gets the count of range
    // steps alone, without importance steps.
    if (!read) return std::nullopt;
    ++reads;
    return loss(range_steps);
  }
  void importance_step(std::int64_t, double) override { ++importance_steps; }
  void print(const std::string& l) override { lines.push_back(l); }
  void open_progress(std::int64_t) override { progress_open = true; }
  void advance_progress() override {}
  void show_fields(const std::vector<std::pair<std::string, std::string>>&) override {}
  void close_progress() override { progress_open = false; }
};

struct RunCase {
  bool rotate;
  std::int64_t capacity;
};
class ResidentRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(ResidentRunTest, EverySweepCoversItsPoolOnce) {
  const RunCase c = GetParam();
  std::vector<std::uint32_t> valid(1000);
  // Even positions differ from their indexes, so a run that handed out indexes would bring in odd
  // numbers and fail the coverage check.
  for (std::uint32_t i = 0; i < valid.size(); ++i) valid[i] = 2 * i;
  const enc::ResidentPlan plan = enc::plan_resident_run(1000, 64, 3, c.capacity, 0.125, 0.34);
  enc::ResidentRunOptions o;
  o.rotate_pools = c.rotate;
  // An early stop could end the run before plan.total_steps, which is compared below.
  o.fit.early_stop.enabled = false;
  RecordingTrainer t;
  ASSERT_TRUE(enc::run_resident_pools<std::uint32_t>(plan, o, valid, t));
  EXPECT_FALSE(t.progress_open);
  EXPECT_EQ(t.range_steps + t.importance_steps, plan.total_steps);
  const std::size_t pools = plan.pool_sizes.size();
  EXPECT_EQ(t.finished_sweeps.size(), pools * static_cast<std::size_t>(3 * plan.passes_per_epoch));
  // A sweep closes at the size of its pool, so a sweep without repeats has covered the whole pool.
  for (const auto& s : t.finished_sweeps) EXPECT_EQ(std::set<std::uint32_t>(s.begin(), s.end()).size(), s.size());
  std::set<std::uint32_t> all;
  // The first sweeps, one per pool, make up the first pass, and together they have to reach all
  // valid positions.
  for (std::size_t i = 0; i < pools; ++i) all.insert(t.finished_sweeps[i].begin(), t.finished_sweeps[i].end());
  EXPECT_EQ(all, std::set<std::uint32_t>(valid.begin(), valid.end()));
  // Pools that stay resident are uploaded once each. Rotating pools are uploaded again in each
  // pass, unless there is just one, which can stay where it is.
  const auto uploads = static_cast<std::int64_t>(pools == 1 || !c.rotate ? pools : pools * 3 * plan.passes_per_epoch);
  EXPECT_EQ(t.uploads, uploads);
  EXPECT_GT(t.refreshes, 0);
  const std::string suffix = c.rotate ? " samples, rotating)" : " samples)";
  const auto upload_lines = std::count_if(t.lines.begin(), t.lines.end(), [&](const std::string& l) {
    return l.rfind("  Persistent pool ", 0) == 0 && l.ends_with(suffix);
  });
  EXPECT_EQ(upload_lines, uploads);
}
// Capacity 1000 gives one pool; 256 gives four, the last with 232 samples.
INSTANTIATE_TEST_SUITE_P(Modes, ResidentRunTest,
                         ::testing::Values(RunCase{false, 1000}, RunCase{false, 256}, RunCase{true, 256},
                                           RunCase{true, 1000}));

TEST(ResidentRun, FailedUploadPropagatesAndClosesProgress) {
  std::vector<std::uint32_t> valid(500);
  std::iota(valid.begin(), valid.end(), 0u);
  const enc::ResidentPlan plan = enc::plan_resident_run(500, 50, 2, 100, 0.0, 0.0);
  enc::ResidentRunOptions o;
  o.rotate_pools = true;
  RecordingTrainer t;
  // Two of the five pools go up before the third upload throws. The runner has to let the error
  // through, close the progress display and clear the pools on its way out.
  t.fail_on_upload = 2;
  EXPECT_THROW(enc::run_resident_pools<std::uint32_t>(plan, o, valid, t), quorlib::RuntimeError);
  EXPECT_FALSE(t.progress_open);
  EXPECT_TRUE(t.pools.empty());
}

TEST(ResidentRun, SameInputsSameSteps) {
  std::vector<std::uint32_t> valid(300);
  std::iota(valid.begin(), valid.end(), 0u);
  const enc::ResidentPlan plan = enc::plan_resident_run(300, 100, 2, 300, 0.0, 0.0);
  RecordingTrainer a, b;
  enc::run_resident_pools<std::uint32_t>(plan, {}, valid, a);
  enc::run_resident_pools<std::uint32_t>(plan, {}, valid, b);
  // Sweeps keep the order of their positions, so equality means the same shuffles and strides, not
  // just the same samples.
  EXPECT_EQ(a.finished_sweeps, b.finished_sweeps);
}

TEST(ResidentRun, ANonFiniteLossFailsTheRunAndASkippedBatchDoesNot) {
  std::vector<std::uint32_t> valid(300);
  std::iota(valid.begin(), valid.end(), 0u);
  // 300 / 10 = 30 steps a pass over 40 epochs make at least 1,200 steps, well beyond the stop at
  // 200. With no importance fraction, range steps are the only steps.
  const enc::ResidentPlan plan = enc::plan_resident_run(300, 10, 40, 300, 0.0, 0.0);
  enc::ResidentRunOptions o;
  o.fit.early_stop.enabled = false;
  // Diverged at the read of step 200: the warning, no further step, false.
  RecordingTrainer diverging;
  diverging.loss = [](std::int64_t step) {
    return std::optional<double>(step >= 200 ? std::numeric_limits<double>::quiet_NaN() : 0.5);
  };
  EXPECT_FALSE(enc::run_resident_pools<std::uint32_t>(plan, o, valid, diverging));
  EXPECT_EQ(diverging.range_steps, 200);
  EXPECT_EQ(diverging.lines.back(), "Warning: native training loss is not finite (nan) at step 200; training stopped.");
  EXPECT_FALSE(diverging.progress_open);
  // Read steps without a loss (batches without a finite target) run on to the end.
  RecordingTrainer skipping;
  // An empty optional means that the step had no loss to report, which is not the same as a NaN
  // loss and must not stop the run.
  skipping.loss = [](std::int64_t) { return std::optional<double>(); };
  EXPECT_TRUE(enc::run_resident_pools<std::uint32_t>(plan, o, valid, skipping));
  EXPECT_EQ(skipping.range_steps, plan.total_steps);
}
