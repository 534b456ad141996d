/*
 * Supplies the step arithmetic of a streamed training run and the loop that produces its batches.
 * TrainingSchedule maps finished steps to a learning rate and, fed one step_done per step, closes
 * epochs and decides on early stopping. Separately, produce_batches draws a PassOrder at the start
 * of each pass, turns it into sample positions and sends filled buffer pairs through BatchChannel.
 * SamplerSlot lets the training side replace the uniform order with importance draws while the
 * producer is running.
 */
#include "encoder/stream_training.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <numeric>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::encoder {

// ------------------------------------------------------------ schedule

TrainingSchedule::TrainingSchedule(const StepPlan& plan, double lr, const EarlyStopOptions& early_stop)
    : plan_(plan), lr_(lr), eta_min_(std::min(lr, 0.0001)), stop_(early_stop),
      best_(std::numeric_limits<double>::infinity()) {}

double TrainingSchedule::learning_rate(std::int64_t completed_steps) const {
  const double progress =
      static_cast<double>(completed_steps) / static_cast<double>(std::max<std::int64_t>(1, plan_.total_steps));
  // With lr 0.01 and half the steps done the cosine is 0, which gives 0.0001 + 0.0099 * 0.5 =
  // 0.00505. An lr of 0.0001 or less equals eta_min_, so the rate stays constant.
  return eta_min_ + (lr_ - eta_min_) * (1.0 + std::cos(std::numbers::pi * progress)) * 0.5;
}

bool TrainingSchedule::reads_loss(std::int64_t next_step) const {
  return next_step % 100 == 0 || next_step % plan_.reporting_steps_per_epoch == 0 || next_step == plan_.total_steps;
}

// Must be called once per finished step, since completed_ alone locates the epoch ends. The mean
// covers only the steps whose loss was read: with 250 steps in the first epoch, those are steps
// 100, 200 and 250.
bool TrainingSchedule::step_done(std::optional<double> loss) {
  ++completed_;
  if (loss) {
    epoch_loss_ += *loss;
    ++epoch_steps_;
  }
  if (completed_ % plan_.reporting_steps_per_epoch != 0) return false;
  epoch_ = completed_ / plan_.reporting_steps_per_epoch;
  mean_loss_ = epoch_loss_ / static_cast<double>(std::max<std::int64_t>(1, epoch_steps_));
  epoch_loss_ = 0.0;
  epoch_steps_ = 0;
  // The epoch number and mean loss are already updated here, so they stay current when early
  // stopping is off.
  if (!stop_.enabled) return false;
  ema_ = ema_ ? stop_.ema_alpha * mean_loss_ + (1.0 - stop_.ema_alpha) * *ema_ : mean_loss_;
  // The margin is relative: with a best of 0.50 and min_delta_rel 0.01, the smoothed loss must
  // fall below 0.495. An infinite initial best lets the first finite value through.
  if (*ema_ < best_ * (1.0 - stop_.min_delta_rel)) {
    best_ = *ema_;
    patience_ = 0;
    return false;
  }
  // Epochs before the warm-up bound never raise the count. With warm-up 5 and patience 3, no gain
  // in epochs 5, 6 and 7 stops the run at 7.
  if (epoch_ >= stop_.warmup_epochs) {
    ++patience_;
    if (patience_ >= stop_.patience) return true;
  }
  return false;
}

std::string early_stop_line(std::int64_t epoch, std::int64_t epochs) {
  return "Training Done (early stopped at epoch " + std::to_string(epoch) + " of " + std::to_string(epochs) + ").";
}

std::vector<std::pair<std::string, std::string>> loss_fields(double loss, double lr, std::optional<double> rrmse_scale) {
  const auto exp_text = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", v);
    return std::string(buf);
  };
  std::vector<std::pair<std::string, std::string>> fields{{"loss", exp_text(loss)}};
  if (rrmse_scale)
    fields.emplace_back("rrmse", text::python_fixed(100.0 * std::sqrt(std::max(loss * *rrmse_scale, 0.0)), 2) + "%");
  else
    fields.emplace_back("lr", exp_text(lr));
  return fields;
}

std::string divergence_warning(std::string_view what, double loss, std::int64_t step) {
  // Expects a loss that is not finite; a finite one would be labelled as an infinity.
  const char* text = std::isnan(loss) ? "nan" : (loss > 0 ? "inf" : "-inf");
  return "Warning: " + std::string(what) + " loss is not finite (" + text + ") at step " + std::to_string(step) +
         "; training stopped.";
}

ImportancePlan importance_plan(bool enabled, const StepPlan& plan, double warmup_frac, std::int64_t refresh_epochs) {
  ImportancePlan p;
  p.enabled = enabled;
  p.warmup_steps = static_cast<std::int64_t>(static_cast<double>(plan.total_steps) * warmup_frac);
  p.refresh_steps = std::max<std::int64_t>(1, plan.reporting_steps_per_epoch * refresh_epochs);
  return p;
}

// ------------------------------------------------------------ sample order

PassOrder draw_pass_order(FitRandom& rng, std::int64_t valid_count) {
  PassOrder p;
  if (valid_count > 2) {
    // A stride coprime with valid_count reaches every position once before repeating. For 10
    // samples a draw of 4 moves up past 5 and 6 to 7; the search ends at valid_count - 1 at the
    // latest, which is always coprime.
    auto stride = rng.integer(std::max<std::int64_t>(valid_count / 4, 1), valid_count);
    while (std::gcd(stride, valid_count) != 1) ++stride;
    p.stride = static_cast<std::uint64_t>(stride);
  }
  p.offset = static_cast<std::uint64_t>(rng.integer(0, valid_count));
  return p;
}

void uniform_batch_order(const PassOrder& pass, std::int64_t local_step, std::int64_t batch, std::int64_t valid_count,
                         std::span<std::uint64_t> out) {
  const auto base = static_cast<std::uint64_t>(local_step) * static_cast<std::uint64_t>(batch);
  const auto n = static_cast<std::uint64_t>(valid_count);
  // With offset 3, stride 7, 10 samples and batch 4, step 1 starts at base 4 and gives 1, 8, 5, 2.
  // A last batch that runs beyond the pass wraps round to positions already used.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = (pass.offset + (base + k) * pass.stride) % n;
}

// ------------------------------------------------------------ hand-over

BatchChannel::BatchChannel(int buffer_count, std::chrono::milliseconds slice)
    : pending_(static_cast<std::size_t>(std::max(buffer_count, 1)), slice),
      free_(std::numeric_limits<std::size_t>::max(), slice) {  // giving a pair back never waits
  for (int i = 0; i < buffer_count; ++i) free_.put(i);
}

// The two attempts are separate so that a failure to queue the error still leaves the end marker
// its turn.
void BatchChannel::end_stream(std::exception_ptr error) noexcept {
  try {
    if (error) put_pending({Item::Kind::error, -1, std::move(error)});
  } catch (...) {
  }
  try {
    put_pending({Item::Kind::end, -1, nullptr});
  } catch (...) {
  }
}

std::shared_ptr<const HierarchicalCdf> SamplerSlot::get() const {
  // The returned pointer shares ownership, so a sampler in use outlives a publish that replaces
  // it.
  const std::lock_guard lock(mutex_);
  return cdf_;
}

void SamplerSlot::publish(std::shared_ptr<const HierarchicalCdf> cdf) {
  const std::lock_guard lock(mutex_);
  cdf_ = std::move(cdf);
}

// ------------------------------------------------------------ producer

void produce_batches(const ProducerPlan& plan, BatchChannel& channel, const SamplerSlot& slot,
                     const OrderedFill& fill, const FusedFill* fused) {
  try {
    FitRandom rng(plan.seed);
    // No step belongs to pass -1, so step 0 draws the first order.
    std::int64_t pass_index = -1;
    PassOrder pass;
    std::vector<std::uint64_t> order(static_cast<std::size_t>(plan.batch_size));
    for (std::int64_t step = 0; step < plan.total_steps; ++step) {
      const std::int64_t current = step / plan.sampling_steps_per_pass;
      if (current != pass_index) {
        pass_index = current;
        pass = draw_pass_order(rng, plan.valid_count);
      }
      const std::int64_t local_step = step % plan.sampling_steps_per_pass;
      if (fused != nullptr) {
        if (!channel.fill_next([&](int buffer) {
              (*fused)(static_cast<std::uint64_t>(local_step * plan.batch_size), pass, buffer);
            }))
          break;
        continue;
      }
      // Read anew for each batch: a published sampler takes effect from the next batch filled,
      // while pairs already queued keep their samples.
      if (const auto sampler = slot.get()) {
        const auto drawn = sample_hierarchical_cdf(rng, *sampler, plan.batch_size, plan.valid_count);
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint64_t>(drawn[k]);
      } else {
        uniform_batch_order(pass, local_step, plan.batch_size, plan.valid_count, order);
      }
      if (!channel.fill_next([&](int buffer) { fill(order, buffer); })) break;
    }
  } catch (...) {
    channel.end_stream(std::current_exception());
    return;
  }
  channel.end_stream(nullptr);
}

}  // namespace quorlib::encoder
