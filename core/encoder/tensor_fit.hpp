// The tensor backend's fit, as decisions: the loss it trains, how many steps
// a run takes (uniform passes and importance steps), and whether it trains
// from device memory or streams. The binding runs the steps with the tensor
// library; every count, threshold and line it prints comes from here.
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoder/cdf_sampling.hpp"
#include "encoder/fit_options.hpp"

namespace quorlib::encoder {

// The training mode of the tensor backend from the train_mode argument,
// lower-cased (empty when none was given): "tcnn" and no mode stand for
// "tcnn_cuda", the one mode there is; any other is a ValueError "tcnn
// compressor only supports train_mode='tcnn_cuda'". The mode names the
// backend and the device, split at its first '_'.
struct TensorTrainMode {
  std::string mode, backend, device;
};
TensorTrainMode tensor_train_mode(const std::string& lowered);

// The loss types the tensor backend trains, in the order of its lines.
inline constexpr std::string_view kTensorLossTypes[] = {"MSE",       "MSE_REL", "MSE_REL03", "MSE_REL_B3_03",
                                                        "MSE_RRMSE", "L1",      "MSE_SAM",   "MSE_LAI_FPAR"};

// The line that names the loss of a fit ("Using MSE Loss."). NotImplementedError
// for "S2_SR", ValueError naming the choices (and `shown`, the argument's repr)
// for any other text that is no loss type.
std::string tensor_loss_line(const std::string& loss_type, const std::string& shown);

// Below this many valid samples an epoch repeats complete passes until the
// run holds kDefaultMinSteps steps.
inline constexpr std::int64_t kRepeatedPassLimit = 1000000;

// Complete passes over the valid samples in one epoch of `epochs`, a pass
// being `pass_steps` steps: 1 from kRepeatedPassLimit valid samples on, else
// enough for the run to reach kDefaultMinSteps steps.
std::int64_t passes_per_epoch(std::int64_t valid_count, std::int64_t pass_steps, std::int64_t epochs);

struct TensorStepPlan {
  std::int64_t pass_steps = 1;       // ceil(valid / batch)
  std::int64_t passes = 1;           // complete passes an epoch
  std::int64_t epoch_steps = 1;      // pass_steps * passes: the early stop's epoch
  std::int64_t uniform_steps = 0;    // epoch_steps * epochs
  std::int64_t importance_warmup = 0;  // uniform steps before importance steps start
  std::int64_t importance_steps = 0;   // extra steps drawn by importance
  std::int64_t optimizer_steps = 0;    // uniform + importance: the schedule's length
};

// The steps of a fit over `valid_count` samples (> 0) in batches of `batch`
// (> 0, else ValueError "batch_size must be positive"); `extra_frac` is
// importance_extra_fraction's, `imp_warmup_frac` the share of uniform steps
// before importance sampling starts.
TensorStepPlan plan_tensor_steps(std::int64_t valid_count, std::int64_t batch, std::int64_t epochs,
                                 double imp_warmup_frac, double extra_frac);

// "Total Pixels: ...", "Valid Pixels: ... (Ratio: ...%)" and "Total Steps: ...".
std::vector<std::string> tensor_plan_lines(const TensorStepPlan& plan, std::int64_t batch, std::int64_t valid_count,
                                           std::int64_t total_pixels);

// What the router weighs: the chunk's training data and the device's memory.
struct TensorRouteInput {
  double data_bytes = 0;                        // the values the in-memory fit would hold
  std::optional<std::string> threshold_gb;      // QUORLIB_STREAM_THRESHOLD_GB
  std::optional<double> device_total_bytes;     // of the CUDA device, when training on one
  std::optional<double> device_free_bytes;
  bool streaming_source = false;                // the encoder trains from a streaming source
  bool importance = false;
  std::int64_t total_pixels = 0, valid_count = 0;
};

struct TensorRoute {
  bool streaming = false;
  std::vector<std::string> lines;  // printed in order
};

// In memory up to the cutoff (QUORLIB_STREAM_THRESHOLD_GB, else half the
// device's memory but at least 2 GB on a device, else 6 GB); streaming above
// it, from a streaming source, and on a device where importance sampling's
// full footprint exceeds 90 % of the free memory.
TensorRoute route_tensor_fit(const TensorRouteInput& in);

// ------------------------------------------------ the run's progress

// The tensor backend's early stop, decided at the end of each epoch on the
// epoch's mean loss: the smoothed loss is ema = alpha * mean + (1 - alpha) *
// ema (the first mean itself); during the warm-up epochs it only lowers the
// best; afterwards a smoothed loss below best * (1 - min_delta_rel) becomes
// the best and clears the count, and `patience` epochs in a row without one
// stop the run. (`enabled` is the caller's to check.)
class TensorEarlyStop {
 public:
  explicit TensorEarlyStop(const EarlyStopOptions& options) : options_(options) {}

  // True when the run stops after epoch `epoch` (1-based).
  bool epoch_done(std::int64_t epoch, double mean_loss);
  std::optional<double> ema() const noexcept { return ema_; }
  std::optional<std::int64_t> stopped_at() const noexcept { return stopped_at_; }
  // The progress bar's title once stopped: "<title>  [early stop @ epoch
  // <epoch> ema=<ema in %.3e>]".
  std::string stopped_title(std::string_view title) const;

 private:
  EarlyStopOptions options_;
  std::optional<double> ema_;
  double best_ = std::numeric_limits<double>::infinity();
  std::int64_t count_ = 0;
  std::optional<std::int64_t> stopped_at_;
};

// The progress bar's postfix after a loss read-back, as (key, text) pairs:
// loss, mse and lr in "%.2e"; a global band-wise RRMSE fit (`rrmse_scale`
// given) shows its main loss and "rrmse" in percent, 100 * sqrt(main * scale)
// to two decimals, instead.
std::vector<std::pair<std::string, std::string>> tensor_progress_postfix(double total_loss, double main_loss,
                                                                         double lr,
                                                                         std::optional<double> rrmse_scale);

// The in-memory run's line on its sample order: without replacement over
// `valid_count` rows whose index takes `index_bytes` bytes.
std::string tensor_sampling_line(std::int64_t valid_count, double index_bytes);

// Uniform steps between importance refreshes of the in-memory run:
// max(1, trunc(epoch_steps * refresh_epochs)).
std::int64_t tensor_importance_refresh(std::int64_t epoch_steps, double refresh_epochs);

// The importance line of the in-memory run (warm-up steps, share of extra
// steps, exponent, refresh period) and of the streaming run (per pool).
std::string tensor_importance_line(std::int64_t warmup_steps, double warmup_frac, double extra_frac, double alpha,
                                   std::int64_t refresh_steps);
std::string tensor_stream_importance_line(std::int64_t warmup_steps, double warmup_frac, double extra_frac,
                                          double alpha);

// Samples a super-batch of the streaming run draws: max(50 batches, 2^22),
// rounded down to a multiple of 4.
std::int64_t tensor_super_batch(std::int64_t batch);

// ------------------------------------------------ the global band-wise RRMSE loss

struct ColumnRanges {
  std::vector<double> mins, spans;  // one a model output column
};

// The value range of each of `columns` model outputs: column k takes band
// k % bands of `ranges`, (min, max) pairs one a band. ValueError "MSE_RRMSE
// output dimension does not match band data ranges" when the columns are no
// whole multiple of the bands (or there is no band).
ColumnRanges rrmse_column_ranges(std::span<const double> ranges, std::int64_t columns);

// "TCNN loss: global band-wise relative MSE (power=[...], weights=[...])",
// power to four decimals and weights to three, trailing zeros dropped.
std::string rrmse_weights_line(std::span<const double> power, std::span<const double> weights);

// ------------------------------------------------ the streaming source's pool

// A source of `frames` frames in chunks of `chunk_size` (at least 1) frames,
// the trailing ones forming a shorter chunk.
std::int64_t pool_chunk_count(std::int64_t frames, std::int64_t chunk_size);

// The frames of a pool: those of the first min(chunks_in_pool, order.size())
// chunks of `order` (a permutation of the chunks), chunk by chunk.
std::vector<std::int64_t> pool_frames(std::span<const std::int64_t> order, std::int64_t chunks_in_pool,
                                      std::int64_t chunk_size, std::int64_t frames);

// Sample positions of the pool (frame in the pool * spatial + cell) as flat
// sample indices of the whole source. IndexError for a position outside the
// pool.
std::vector<std::int64_t> pool_to_source(std::span<const std::int64_t> positions,
                                         std::span<const std::int64_t> pool_frames, std::int64_t spatial);

// ------------------------------------------------ the super-batch sampler's draws

// A stride for a strided pass over n rows: a draw(lo, hi) (uniform in
// [lo, hi)) in [n / 4 + 1, n) coprime with n, of up to 128 draws; else 1, as
// for n <= 2 (no draw).
template <class Draw>
std::int64_t coprime_stride(std::int64_t n, Draw&& draw) {
  if (n <= 2) return 1;
  for (int i = 0; i < 128; ++i) {
    const std::int64_t s = draw(n / 4 + 1, n);
    if (std::gcd(s, n) == 1) return s;
  }
  return 1;
}

// The draws of the super-batch sampler, which runs on the producer thread
// while the model trains: a generator of its own, seeded when the sampler
// is made (kSuperBatchSeed), never the tensor library's or numpy's global
// one. What the producer draws then neither depends on the runs before the
// fit nor moves the generator the model's first weights come from.
inline constexpr std::uint64_t kSuperBatchSeed = 57305;
class SuperBatchDraws {
 public:
  explicit SuperBatchDraws(std::uint64_t seed = kSuperBatchSeed) : rng_(seed) {}
  // The start of a strided pass over n > 0 rows: an offset in [0, n), then
  // a stride (coprime_stride).
  struct PassStart {
    std::int64_t offset = 0, stride = 1;
  };
  PassStart pass(std::int64_t n);
  // The chunks of the next pool, a permutation of [0, chunks) in drawn order.
  std::vector<std::int64_t> chunk_order(std::int64_t chunks);
  // `count` positions of a pool of n > 0 samples, drawn with replacement.
  std::vector<std::int64_t> positions(std::int64_t n, std::int64_t count);

 private:
  FitRandom rng_;
};

// Draws in a row without a finite value after which the source is refused
// (RuntimeError "the streaming source yields no finite value to train on (N
// draws in a row)"): max(16, 4 x the pool's refresh period).
void check_empty_draws(std::int64_t draws_in_a_row, std::int64_t refresh_every);

}  // namespace quorlib::encoder
