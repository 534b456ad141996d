// The host-streaming fit's training loop: batches from a producer, the step
// schedule, early stop, the importance refresh and the stop of a diverged run.
//
// The workflow owns the rules and the printed lines. Everything it does not
// own - the data and the trainer of the encoder, replaceable functions of the
// package, methods a subclass may override - it reaches through one hooks
// structure, so every place where the caller re-enters is listed below. A
// hook may throw; the error reaches the workflow's caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encoder/cdf_sampling.hpp"
#include "encoder/fit_sizing.hpp"
#include "encoder/stream_training.hpp"

namespace quorlib::encoder {

// The training side of the host-streaming fit; batches come from a producer
// through the channel, and importance samplers go back through the slot.
struct HostTrainingHooks {
  std::function<void(const std::string&)> print;
  // Called between waits for the next batch (raises to stop the run).
  std::function<void()> interrupt_check;
  // One step on the batch in `buffer`; the loss when it was read and the step trained.
  std::function<std::optional<double>(int buffer, double lr, bool read_loss)> train_step;
  // The sampler of the current field's errors.
  std::function<HierarchicalCdf()> importance_sampler;
  std::function<void(std::int64_t total)> progress_open;
  std::function<void()> progress_step;
  // Closes the bar before the run's last line (optional; closing is idempotent).
  std::function<void()> progress_close;
  // The bar's postfix fields, in order.
  std::function<void(const std::vector<std::pair<std::string, std::string>>&)> progress_fields;
};

struct HostTraining {
  StepPlan steps;
  double lr = 0.01;
  EarlyStopOptions early_stop;
  ImportancePlan importance;
  double importance_alpha = 1.0;
  std::optional<double> rrmse_scale;
};

// "Native importance sampling: warmup=<n> steps, error^<alpha>, refresh=<n> steps"
std::string importance_line(const ImportancePlan& plan, double alpha);

// Whether the producer writes float16 targets: on CUDA unless
// QUORLIB_CUDA_STREAM_TARGET_DTYPE (default float16) says float32.
bool half_stream_targets(const std::string& device, const std::optional<std::string>& target_dtype);

// The step loop: the cosine schedule, a loss read every 100 steps and at each
// epoch end, early stop, the importance refresh, and the stop of a diverged run
// (its warning printed). A step's buffer goes back to the producer whatever
// the step did. True when a step ran and the run did not diverge.
bool run_host_training(const HostTraining& run, BatchChannel& channel, SamplerSlot& slot,
                       const HostTrainingHooks& hooks);

}  // namespace quorlib::encoder
