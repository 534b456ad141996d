/*
 * Drives training over batches that a producer passes through a channel, reaching the trainer, the
 * sampler and the progress display through hooks. Each pass publishes a fresh sampler when one is
 * due, takes the learning rate from the schedule, waits for a batch, trains on it and gives the
 * loss back to the schedule, whose count of completed steps controls the loop. Early stop and the
 * producer's end leave the loop; divergence returns at once.
 */
#include "encoder/host_training.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/text.hpp"

namespace quorlib::encoder {

std::string importance_line(const ImportancePlan& plan, double alpha) {
  char alpha_text[32];
  std::snprintf(alpha_text, sizeof alpha_text, "%.6g", alpha);
  return "Native importance sampling: warmup=" + std::to_string(plan.warmup_steps) + " steps, error^" + alpha_text +
         ", refresh=" + std::to_string(plan.refresh_steps) + " steps";
}

bool half_stream_targets(const std::string& device, const std::optional<std::string>& target_dtype) {
  if (device != "cuda") return false;
  const std::string s = normalized_setting(target_dtype.value_or("float16"));
  // Settings other than these four spellings, a misspelt one included, mean float16.
  return !(s == "float32" || s == "f32" || s == "off" || s == "0");
}

bool run_host_training(const HostTraining& run, BatchChannel& channel, SamplerSlot& slot,
                       const HostTrainingHooks& h) {
  TrainingSchedule schedule(run.steps, run.lr, run.early_stop);
  const std::int64_t total = run.steps.total_steps;
  h.progress_open(total);
  std::int64_t next_refresh = run.importance.warmup_steps;
  while (schedule.completed_steps() < total) {
    const std::int64_t done = schedule.completed_steps();
    // With warmup 500 and refresh 200, samplers are published once 500, 700 and 900 steps are
    // done.
    if (run.importance.enabled && done >= next_refresh) {
      slot.publish(std::make_shared<const HierarchicalCdf>(h.importance_sampler()));
      next_refresh += run.importance.refresh_steps;
    }
    const double lr = schedule.learning_rate(done);
    std::optional<BatchChannel::Item> item;
    while (!(item = channel.take_pending(std::chrono::milliseconds(100)))) h.interrupt_check();
    if (item->kind == BatchChannel::Item::Kind::end) break;
    if (item->kind == BatchChannel::Item::Kind::error) std::rethrow_exception(item->error);
    const std::optional<double> loss =
        channel.use_pair(item->buffer, [&](int buffer) { return h.train_step(buffer, lr, schedule.reads_loss(done + 1)); });
    // Tested before step_done, so a diverged step is not reported to the schedule.
    if (loss_diverged(loss)) {
      h.print(divergence_warning("native training", *loss, done + 1));
      return false;
    }
    const bool stop_now = schedule.step_done(loss);
    h.progress_step();
    if (schedule.completed_steps() % 100 == 0 && loss) h.progress_fields(loss_fields(*loss, lr, run.rrmse_scale));
    if (stop_now) {
      if (h.progress_close) h.progress_close();
      h.print(early_stop_line(schedule.epoch(), run.steps.epochs));
      break;
    }
  }
  // False when the producer ended before a step completed.
  return schedule.completed_steps() > 0;
}

}  // namespace quorlib::encoder
