// The estimate of a plan's training time on the CPU: the chunks and batches a
// CPU run trains, the printed line for a given step time, and the timing of a
// real network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "encoder/fit_sizing.hpp"
#include "pipeline/cpu_estimate.hpp"
#include "planning/planner.hpp"
#include "trainer/trainer.hpp"

using namespace quorlib::pipeline;
namespace json = quorlib::json;
namespace planning = quorlib::planning;
namespace trainer = quorlib::trainer;
using quorlib::dates::DateTime;
// The smallest batch a CPU run takes by default; the printed lines further down show it as 32,768
// samples.
constexpr std::int64_t kCpuFloor = quorlib::encoder::kCpuMinStepSamples;

namespace {

// A made-up scene of h x w pixels with one file per frame. The dates start on 1 January 2024 and
// go up by 86,400,000,000 microseconds, one day, per frame.
planning::ProbeSummary input(std::int64_t h, std::int64_t w, std::int64_t t, std::int64_t bands) {
  planning::ProbeSummary p;
  p.input_folder = "/data/scene";
  p.n_files = t;
  p.height = h;
  p.width = w;
  p.frames = t;
  p.n_bands = bands;
  p.dtype = "uint16";
  for (std::int64_t i = 0; i < t; ++i)
    p.dates.push_back(DateTime::from_microseconds(DateTime{2024, 1, 1}.to_microseconds() + i * 86'400'000'000LL));
  return p;
}

// Sums one field over all chunks, whichever the member pointer names. An entry stands for count
// equal chunks, so four of 250,000 samples and two of 125,000 add up to 1,250,000.
std::int64_t total(const std::vector<CpuChunkWork>& work, std::int64_t CpuChunkWork::*field) {
  std::int64_t n = 0;
  for (const auto& c : work) n += c.count * (c.*field);
  return n;
}

}  // namespace

TEST(CpuEstimate, ChunksBatchesAndSteps) {
  json::Object one;
  // The other parameter sets are copies of this one or of the tiled one, so each differs just in
  // the keys set on it.
  one.set("epochs", 30);
  json::Object tiled = one;
  tiled.set("tiled_enabled", true);
  tiled.set("xy_tile_size", 100);
  tiled.set("t_tile_size", 10);
  json::Object blocks = one;
  blocks.set("block_size", json::Array{json::Value(2), json::Value(3)});
  json::Object untiled = tiled;
  // The tile sizes stay set while tiling is off, so they must be ignored.
  untiled.set("tiled_enabled", false);
  json::Object planned_batch = one;
  planned_batch.set("batch_size", 65536);

  const struct {
    const char* name;
    planning::ProbeSummary probe;
    json::Object params;
    CpuRunSettings settings;
    std::int64_t chunks, batch, steps, samples;  // batch: the largest
  } cases[] = {
      // 491,520 samples x 30 epochs over 2,005 steps: a batch of 7,355, floored to 7,168 by the cap
      // switched on; the CPU default keeps its floor of samples a step.
      {"capped by default", input(128, 160, 24, 4), one, {}, 1, kCpuFloor, 2005, 491520},
      {"switched off", input(128, 160, 24, 4), one, {kDefaultBatchSize, "0", {}}, 1, 524288, 2005, 491520},
      {"switched on", input(128, 160, 24, 4), one, {kDefaultBatchSize, "yes", {}}, 1, 7168, 2070, 491520},
      // The environment's cap comes first: the workload cap no longer lowers the batch.
      {"batch cap", input(128, 160, 24, 4), one, {kDefaultBatchSize, {}, "4096"}, 1, 4096, 3600, 491520},
      {"plan's batch", input(512, 512, 100, 1), planned_batch, {}, 1, 65536, 12000, 26214400},
      // Medium chunk: the cap shrinks the batch less.
      {"medium", input(512, 512, 100, 1), one, {}, 1, 392192, 2010, 26214400},
      // Tiles of 100 over 250 pixels (100, 100, 50) and segments of 10 over 25 frames (10, 10, 5).
      // Each chunk trains 2,005 steps of the CPU floor (or of all its samples, when fewer); with the
      // cap switched on, the largest (100 x 100 x 10) trains 2,940 of 1,024.
      {"tiled", input(250, 250, 25, 1), tiled, {}, 27, kCpuFloor, 2005 * 27, 250 * 250 * 25},
      {"tiled, switched on", input(250, 250, 25, 1), tiled, {kDefaultBatchSize, "on", {}}, 27, 1024,
       2940 * 2 * 2 * 2 + 2010 * 19, 250 * 250 * 25},
      {"tiling off", input(250, 250, 25, 1), untiled, {}, 1, kCpuFloor, 2005, 250 * 250 * 25},
      {"tiling off, switched on", input(250, 250, 25, 1), untiled, {kDefaultBatchSize, "on", {}}, 1, 22528, 2100,
       250 * 250 * 25},
      // Blocks of 2 x 3 pixels: 64 x 54 samples a frame.
      {"blocks", input(128, 160, 24, 4), blocks, {}, 1, kCpuFloor, 2005, 64 * 54 * 24},
      {"blocks, switched on", input(128, 160, 24, 4), blocks, {kDefaultBatchSize, "1", {}}, 1, 1024, 2430,
       64 * 54 * 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected steps are the batches of an epoch, rounded up, times the 30 epochs, and at
    // least 2,005. 491,520 samples in batches of 7,168 are 69 batches, so 2,070 steps; in batches
    // of 32,768 they are 15, and the 450 steps are raised to 2,005.
    const std::vector<CpuChunkWork> work = cpu_chunk_work(c.probe, c.params, c.settings);
    std::int64_t chunks = 0, batch = 0;
    for (const auto& w : work) {
      // An entry can cover several chunks, so its count is added, not 1: 250 x 250 pixels over 25
      // frames are 3 x 3 x 3 = 27 tiles however they are grouped.
      chunks += w.count;
      batch = std::max(batch, w.batch);
      EXPECT_GE(w.steps, 2005);
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(batch, c.batch);
    EXPECT_EQ(total(work, &CpuChunkWork::steps), c.steps);
    EXPECT_EQ(total(work, &CpuChunkWork::samples), c.samples);
  }
}

TEST(CpuEstimate, LineForAGivenStepTime) {
  // A step costs a fixed part plus a part per sample. For 7,168 samples that is 0.002 + 0.0007168
  // s, printed as 2.72 ms, and 2,070 such steps take about 5.6 s, printed as ~6 s.
  const StepTiming timing{0.002, 1e-7, 32768, 15};  // 2 ms and 0.1 us a sample
  // The values are the number of equal chunks, the samples of one, its batch and its steps.
  const std::vector<CpuChunkWork> one{{1, 491520, 7168, 2070}};
  const std::vector<CpuChunkWork> big{{1, 26214400, 392192, 2010}};
  // Two kinds of chunk: 4 + 2 chunks of 2,010 steps make the 12,060 in the text. At 0.5 s a step
  // that is 6,030 s, shown as ~1.7 h.
  const std::vector<CpuChunkWork> tiles{{4, 250000, 3072, 2010}, {2, 125000, 2048, 2010}};
  const struct {
    const char* name;
    bool falls_back;
    std::vector<CpuChunkWork> work;
    StepTiming timing;
    std::string want;
  } cases[] = {
      {"one chunk", true, one, timing,
       "On this machine's CPU (native_wgpu falls back to it): up to ~6 s of training, 2,070 steps of 7,168 "
       "samples at 2.72 ms a step (measured on 15 threads)"},
      {"asked for the CPU", false, one, {0.0, 1e-6, 7168, 1},
       "On this machine's CPU: up to ~15 s of training, 2,070 steps of 7,168 samples at 7.17 ms a step "
       "(measured on 1 thread)"},
      {"beyond the batch timed", true, big, timing,
       "On this machine's CPU (native_wgpu falls back to it): up to ~83 s of training, 2,010 steps of 392,192 "
       "samples at 41.2 ms a step (measured on 15 threads, extrapolated from 32,768 samples)"},
      {"several chunks", true, tiles, {0.5, 0.0, 32768, 8},
       "On this machine's CPU (native_wgpu falls back to it): up to ~1.7 h of training, 6 chunks, 12,060 steps in "
       "all of up to 3,072 samples, at up to 500 ms a step (measured on 8 threads)"},
      {"tiny", true, {{1, 100, 1024, 2005}}, {0.0, 1e-9, 1024, 2},
       "On this machine's CPU (native_wgpu falls back to it): up to ~1 s of training, 2,005 steps of 1,024 samples "
       "at 0.00 ms a step (measured on 2 threads)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu_estimate_line("native_wgpu", c.falls_back, c.work, c.timing), c.want);
  }
  // 10,000 samples at 0.1 us add 1 ms to the fixed 2 ms.
  EXPECT_DOUBLE_EQ(step_seconds(timing, 10000), 0.003);
}

TEST(CpuEstimate, TimesTheNetworkCheaply) {
  const planning::Plan plan = planning::estimate_params(input(64, 64, 8, 2));
  const trainer::TrainerConfig config =
      quorlib::field::parse_model_config(json::Value(plan.params));
  // The sizes lie below and above the 16,384 samples at which the timed batch is capped; the last,
  // 1,048,576, would be slow to run for real.
  for (const std::int64_t largest : {std::int64_t{512}, std::int64_t{4096}, std::int64_t{1} << 20}) {
    SCOPED_TRACE(largest);
    trainer::NativeTrainer t(config, trainer::Device::cpu);
    // The last argument is true for one of the three sizes, so both of its values are run.
    const StepTiming timing = time_training_steps(t, largest, largest == 4096);
    EXPECT_EQ(timing.timed_batch, std::min<std::int64_t>(largest, 16384));
    EXPECT_EQ(timing.threads, t.thread_count());
    EXPECT_GE(timing.fixed_seconds, 0.0);
    EXPECT_GE(timing.seconds_per_sample, 0.0);
    EXPECT_GT(step_seconds(timing, timing.timed_batch), 0.0);
    // These are real clock times, so the bounds are wide enough for a slow or busy machine.
    EXPECT_LT(step_seconds(timing, timing.timed_batch), 10.0);
  }
}

// Modes starting with native_ get a line whatever their case, and the tcnn ones get an empty text.
// The mode is printed the way it was written.
TEST(CpuEstimate, OnlyForModesThatTrainOnTheCpu) {
  const planning::Plan plan = planning::estimate_params(input(128, 160, 24, 4));
  const std::string head = "On this machine's CPU";
  const struct {
    const char* mode;
    std::string starts;  // empty: no line
  } cases[] = {
      {"native_wgpu", head + " (native_wgpu falls back to it): up to ~"},
      {"NATIVE_CUDA", head + " (NATIVE_CUDA falls back to it): up to ~"},
      {"native_cpu", head + ": up to ~"},
      {"tcnn_cuda", ""},
      {"tcnn", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh copy, so that one case's mode does not carry over to the next.
    json::Object params = plan.params;
    params.set("mode", c.mode);
    const std::string line = cpu_estimate(input(128, 160, 24, 4), params, {});
    if (c.starts.empty()) {
      EXPECT_EQ(line, "");
      continue;
    }
    // The network is really timed here and the seconds vary, so just the fixed parts of the line
    // are compared.
    EXPECT_EQ(line.substr(0, c.starts.size()), c.starts) << line;
    // The CPU default's floor of 32,768 samples a step, above the 7,168 of the cap alone.
    EXPECT_NE(line.find(" of training, 2,005 steps of 32,768 samples at "), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(CpuEstimate, NetworkTooLargeToTimeIsNotTimed) {
  const planning::Plan plan = planning::estimate_params(input(128, 160, 24, 4));
  ::setenv("QUORLIB_MEMORY_BUDGET", "4096", 1);  // a quarter of it holds no network's state
  const std::string line = cpu_estimate(input(128, 160, 24, 4), plan.params, {});
  ::unsetenv("QUORLIB_MEMORY_BUDGET");
  const std::string head =
      "On this machine's CPU (native_wgpu falls back to it): not timed: the training state of the planned "
      "network's 0.7 M weights (";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // The last 29 characters are compared and the size before them is left open; only the text
  // around that number is fixed.
  EXPECT_EQ(line.substr(line.size() - 29), " MiB) is too large to try out") << line;
}
