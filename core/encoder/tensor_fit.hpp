// The tensor backend's fit, as decisions: the loss it trains, how many steps
// a run takes (uniform passes and importance steps), and whether it trains
// from device memory or streams. The binding runs the steps with the tensor
// library; every count, threshold and line it prints comes from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::encoder {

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

// Draws in a row without a finite value after which the source is refused
// (RuntimeError "the streaming source yields no finite value to train on (N
// draws in a row)"): max(16, 4 x the pool's refresh period).
void check_empty_draws(std::int64_t draws_in_a_row, std::int64_t refresh_every);

}  // namespace quorlib::encoder
