// The time a plan's training takes on this machine's CPU. The plan's own
// estimate counts on a GPU; when the planned mode trains on the CPU (always in
// a build without GPU trainers), this gives the figure a user can expect: the
// chunks the plan cuts, the batch and steps the CPU trainer will really run
// (the workload cap is on there by default) and a step time measured with a
// few steps of the planned network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "pipeline/pipeline.hpp"
#include "planning/planner.hpp"
#include "trainer/trainer.hpp"

namespace quorlib::pipeline {

// The settings of a run that change its batch on the CPU.
struct CpuRunSettings {
  std::int64_t requested_batch = kDefaultBatchSize;  // when the plan has no batch_size
  std::optional<std::string> workload_cap;  // QUORLIB_NATIVE_WORKLOAD_CAP
  std::optional<std::string> batch_cap;     // QUORLIB_NATIVE_BATCH_CAP
};

// `count` chunks of one shape, each trained on `samples` samples (every pixel
// taken as valid: gaps only shorten a run) in `steps` steps of `batch`.
struct CpuChunkWork {
  std::int64_t count = 0;
  std::int64_t samples = 0;
  std::int64_t batch = 0;
  std::int64_t steps = 0;
};

// The chunks of the plan's tile grid over the input, grouped by shape, with
// the batch and step count the CPU trainer chooses for each. The parameters
// read: epochs, batch_size, block_size, tiled_enabled, xy_tile_size,
// t_tile_size.
std::vector<CpuChunkWork> cpu_chunk_work(const planning::ProbeSummary& probe, const json::Object& params,
                                         const CpuRunSettings& settings);

// A training step's time as fixed_seconds + seconds_per_sample * batch, and
// the largest batch actually timed (beyond it the figure is extrapolated).
struct StepTiming {
  double fixed_seconds = 0.0;
  double seconds_per_sample = 0.0;
  std::int64_t timed_batch = 0;
  int threads = 0;
};
double step_seconds(const StepTiming& timing, std::int64_t batch) noexcept;

// Times training steps of the trainer (its weights are reinitialised and then
// trained on random samples): the mean of two steps at each of up to two batch
// sizes, the larger min(largest_batch, 16384), fewer rows for a decoder of
// many outputs. Well under a second for the networks the planner makes.
StepTiming time_training_steps(trainer::NativeTrainer& trainer, std::int64_t largest_batch, bool half_targets);

// The line printed after the plan report, for a run on the CPU (`falls_back`:
// the mode asked for a device the trainer lacks):
//   "On this machine's CPU (native_wgpu falls back to it): up to ~15 s of training, 2,070 steps of 7,168
//    samples at 6.2 ms a step (measured on 15 threads)"
// with "N chunks, S steps in all of up to B samples, at up to X ms a step" for
// several chunks, and "extrapolated from B'" when the batch exceeds the one timed.
std::string cpu_estimate_line(std::string_view mode, bool falls_back, std::span<const CpuChunkWork> work,
                              const StepTiming& timing);

// The estimate for a plan: empty when its mode does not train on the CPU;
// without a measurement (and saying so) when the planned network's training
// state would take more than a fraction of the memory budget.
std::string cpu_estimate(const planning::ProbeSummary& probe, const json::Object& params,
                         const CpuRunSettings& settings);

}  // namespace quorlib::pipeline
