// The host-streaming training run: its schedule (cosine learning rate,
// loss read-back steps, epoch statistics with a smoothed loss and early
// stop, importance refreshes), the sample order of each pass, and the
// hand-over of batches from the producer thread to the training thread.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/stop_queue.hpp"
#include "encoder/cdf_sampling.hpp"
#include "encoder/fit_options.hpp"
#include "encoder/fit_sizing.hpp"

namespace quorlib::encoder {

// ------------------------------------------------------------ schedule

class TrainingSchedule {
 public:
  TrainingSchedule(const StepPlan& plan, double lr, const EarlyStopOptions& early_stop);

  const StepPlan& plan() const noexcept { return plan_; }
  double eta_min() const noexcept { return eta_min_; }
  // eta_min + (lr - eta_min) (1 + cos(pi * completed / total)) / 2
  double learning_rate(std::int64_t completed_steps) const;
  // Whether step `next_step` (1-based) reads its loss back: every 100th,
  // every epoch end and the last.
  bool reads_loss(std::int64_t next_step) const;

  // Records one finished step (with its loss when it was read). Returns true
  // when the run stops early at this step.
  bool step_done(std::optional<double> loss);
  std::int64_t completed_steps() const noexcept { return completed_; }
  // Epoch statistics of the last finished epoch.
  std::int64_t epoch() const noexcept { return epoch_; }
  double last_mean_loss() const noexcept { return mean_loss_; }
  std::int64_t patience_count() const noexcept { return patience_; }

 private:
  StepPlan plan_;
  double lr_, eta_min_;
  EarlyStopOptions stop_;
  std::int64_t completed_ = 0, epoch_ = 0, epoch_steps_ = 0, patience_ = 0;
  double epoch_loss_ = 0, mean_loss_ = 0, best_ = 0;
  std::optional<double> ema_;
};

// A training loop's rule for the losses it reads: a read loss that is not
// finite means the run diverged (the weights are no longer usable), and the
// loop stops and fails; no loss means the step was not read or trained nothing
// (a batch without any finite target is skipped, not a failure).
inline bool loss_diverged(std::optional<double> loss) noexcept { return loss && !std::isfinite(*loss); }
// The line every training loop prints when early stopping ends its run
// after epoch `epoch` (1-based) of the `epochs` asked for:
// "Training Done (early stopped at epoch <epoch> of <epochs>)."
std::string early_stop_line(std::int64_t epoch, std::int64_t epochs);
// The warning line of that stop: "Warning: <what> loss is not finite (nan) at
// step <step>; training stopped." (inf and -inf likewise).
std::string divergence_warning(std::string_view what, double loss, std::int64_t step);
// The progress bar's fields after a read loss, in order: "loss" (%.2e), then
// "rrmse" (100 * sqrt(loss * rrmse_scale), two decimals and "%") for a
// band-wise loss of that relative scale, else "lr" (%.2e).
std::vector<std::pair<std::string, std::string>> loss_fields(double loss, double lr, std::optional<double> rrmse_scale);

// Importance refresh steps of a run.
struct ImportancePlan {
  bool enabled = false;
  std::int64_t warmup_steps = 0;   // trunc(total * warmup_frac)
  std::int64_t refresh_steps = 1;  // max(1, reporting_steps_per_epoch * refresh_epochs)
};
ImportancePlan importance_plan(bool enabled, const StepPlan& plan, double warmup_frac, std::int64_t refresh_epochs);


// ------------------------------------------------------------ sample order

// The permutation of one pass: a stride coprime with valid_count drawn from
// [max(valid / 4, 1), valid) (1 when valid <= 2), then an offset in [0, valid).
struct PassOrder {
  std::uint64_t stride = 1, offset = 0;
};
PassOrder draw_pass_order(FitRandom& rng, std::int64_t valid_count);
// Positions (offset + (local_step * batch + k) * stride) mod valid, k < batch.
void uniform_batch_order(const PassOrder& pass, std::int64_t local_step, std::int64_t batch, std::int64_t valid_count,
                         std::span<std::uint64_t> out);

// ------------------------------------------------------------ hand-over

// Two bounded queues of buffer-pair numbers between a producer and the
// training thread, and a one-way stop flag. Only the producer's waits are
// bounded by the stop flag (each wait at most `slice`); the training thread
// takes filled pairs and gives each back without waiting.
class BatchChannel {
 public:
  struct Item {
    enum class Kind { batch, error, end } kind = Kind::end;
    int buffer = -1;
    std::exception_ptr error;
  };

  explicit BatchChannel(int buffer_count, std::chrono::milliseconds slice = std::chrono::milliseconds(100));

  int buffer_count() const noexcept { return static_cast<int>(pending_.capacity()); }
  // Producer side. False / nothing once the stop flag is seen.
  bool put_pending(Item item) { return pending_.put(std::move(item)); }
  std::optional<int> get_free_buffer() { return free_.take_unless_stopped(); }
  // Back to the free queue without waiting (a slot is always there).
  void return_free(int buffer) { free_.put(buffer); }

  // Producer side: fill(buffer) on the next free pair, then hands the pair
  // over. False once stopped (the pair goes back); a failing fill gives the
  // pair back and rethrows.
  template <class Fill>
  bool fill_next(Fill&& fill) {
    const std::optional<int> buffer = get_free_buffer();
    if (!buffer) return false;
    try {
      fill(*buffer);
    } catch (...) {
      return_free(*buffer);
      throw;
    }
    if (put_pending({Item::Kind::batch, *buffer, nullptr})) return true;
    return_free(*buffer);
    return false;
  }
  // Producer side, last: the producer's error (when there is one), then the
  // end marker. Never throws.
  void end_stream(std::exception_ptr error) noexcept;

  // Training side: the next item, or nothing after `timeout`.
  std::optional<Item> take_pending(std::chrono::milliseconds timeout) { return pending_.take_for(timeout); }
  // Training side: step(buffer) on a taken pair, which goes back to the free
  // queue afterwards, also when step throws.
  template <class Step>
  auto use_pair(int buffer, Step&& step) {
    try {
      auto result = step(buffer);
      return_free(buffer);
      return result;
    } catch (...) {
      return_free(buffer);
      throw;
    }
  }

  void stop() {
    pending_.stop();
    free_.stop();
  }
  bool stopped() const { return pending_.stopped(); }

 private:
  StopQueue<Item> pending_;
  StopQueue<int> free_;
};

// The importance sampler slot: one record shared by the two threads, each
// read and each write under the lock; a record never changes once published.
class SamplerSlot {
 public:
  std::shared_ptr<const HierarchicalCdf> get() const;
  void publish(std::shared_ptr<const HierarchicalCdf> cdf);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const HierarchicalCdf> cdf_;
};

// What the producer needs besides the channel.
struct ProducerPlan {
  std::int64_t valid_count = 0;
  std::int64_t batch_size = 0;
  std::int64_t sampling_steps_per_pass = 1;
  std::int64_t total_steps = 0;
  std::uint64_t seed = 42;
};

// Fills buffer pair `buffer` from the positions `order` (ordinals into the
// valid samples).
using OrderedFill = std::function<void(std::span<const std::uint64_t> order, int buffer)>;
// Fills buffer pair `buffer` in the uniform order itself (the fused gather).
using FusedFill = std::function<void(std::uint64_t start, const PassOrder& pass, int buffer)>;

// The producer's body: total_steps batches, each from a free pair into the
// pending queue, then the end marker. A failure anywhere is queued as an
// error item ahead of the end marker. Nothing is queued after a stop.
// With `fused` set the importance slot is not read.
void produce_batches(const ProducerPlan& plan, BatchChannel& channel, const SamplerSlot& slot,
                     const OrderedFill& fill, const FusedFill* fused);

}  // namespace quorlib::encoder
