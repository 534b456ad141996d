// The encoder's workflow after the model is built: which fit runs and what it
// falls back to, the settings it decides on, and the residual and quality
// passes over the trained field.
//
// The workflow owns the rules and the printed lines. Everything it does not
// own - the data and the trainer of the encoder, replaceable functions of the
// package, methods a subclass may override - it reaches through one hooks
// structure per workflow, so every place where the caller re-enters is listed
// below. A hook may throw; the error reaches the workflow's caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/fit_sizing.hpp"
#include "encoder/stream_training.hpp"

namespace quorlib::encoder {

// ------------------------------------------------------------ backend settings

// The training backend an encoder is built for, from its train_mode and
// train_dtype.
struct BackendSettings {
  std::string mode;                          // "native_cpu", "native_wgpu", "native_cuda" or "tcnn_cuda"
  std::string backend;                       // "native" or "tcnn"
  std::optional<std::string> native_device;  // the native trainer's device, for the native backend
  std::string device;                        // "cpu" for the native backend (its arrays live on the host)
  bool float16 = false;                      // float16 resident targets (float32 compute)
};

// The train mode from its lower-cased text (nullopt: none given, which means
// "native_wgpu"); "tcnn" is "tcnn_cuda". Any other text is a ValueError.
std::string resolve_train_mode(const std::optional<std::string>& lowered);

// The settings of a resolved mode and the train_dtype text (nullopt: not a
// str). "auto" is float16 on WGPU, else float32; anything but float16 and
// float32 is a ValueError. `lines` receives the precision and mode lines.
BackendSettings backend_settings(const std::string& mode, const std::optional<std::string>& train_dtype,
                                 std::vector<std::string>& lines);

// "Native trainer ready: native_wgpu (<adapter>, portable f32, fused MLP >= 4096)".
// `cooperative_matrix` counts on a device other than CUDA only;
// `fused_min_batch` is set when the fused MLP is on.
std::string trainer_ready_line(const std::string& device, const std::string& adapter, bool cooperative_matrix,
                               const std::optional<std::string>& fused_min_batch);

// ------------------------------------------------------------ fit path

// What the in-memory fit is asked for, converted and checked.
struct FitRequest {
  std::int64_t batch_size = 1;  // requested
  std::int64_t epochs = 1;
  bool rrmse_loss = false;       // loss_type "MSE_RRMSE"
  std::string epochs_text, lr_text;  // as the caller wrote them, for the start line
};

// The prepared samples the fit trains on.
struct FitData {
  std::int64_t valid_count = 0;
  std::int64_t columns = 0;      // values per sample
  std::int64_t frames = 0;       // entries of the time table
  bool index32 = true;           // sample indices fit 32 bits
};

// The settings a fit decides on, handed to the fit that runs.
struct FitSettings {
  std::string device;
  std::int64_t batch_size = 1;
  std::int64_t valid_count = 0;
  StepPlan steps;
  std::optional<double> rrmse_scale;  // relative scale of the band-wise loss
};

// Band-wise relative loss weights of the samples.
struct RrmseWeights {
  std::vector<double> weights, band_power;
  double relative_scale = 1.0;
};

// The trainer's answer to default loss weights: taken, or the weights it keeps.
struct WeightsOffer {
  bool taken = true;
  std::vector<double> kept;
};

// The outcome of trying resident sample pools: the fit's result, or why the
// pools could not be used (`failure`: the device error's text).
struct PoolAttempt {
  bool ran = false;
  bool result = false;
  std::string failure;
};

struct FitHooks {
  std::function<void(const std::string&)> print;
  // The encoder trains from a streaming source (its own fit then runs).
  std::function<bool()> has_streaming_source;
  std::function<bool()> fit_streaming;
  // The request, read and checked once the in-memory path is chosen.
  std::function<FitRequest()> read_request;
  // The batch the trainer's device holds for the requested one.
  std::function<BatchChoice(std::int64_t requested)> training_batch_size;
  // Counts the valid samples; then builds their index and checks the tables.
  std::function<std::int64_t()> count_valid;
  std::function<FitData()> index_valid;
  std::function<RrmseWeights()> rrmse_loss_weights;
  // Offers the default weights: the band-wise ones of the last
  // rrmse_loss_weights (`rrmse`), or ones.
  std::function<WeightsOffer(bool rrmse)> offer_default_weights;
  std::function<std::string()> device;
  // The workload cap's batch for `samples` samples over `epochs`.
  std::function<BatchChoice(std::int64_t batch, std::int64_t samples, std::int64_t epochs)> workload_batch_size;
  // Read only when resident pools are considered.
  std::function<std::int64_t()> storage_limit_bytes;
  std::function<int()> target_bytes;
  std::function<PoolAttempt(const FitSettings&, const ResidentPoolBudget&)> fit_resident_pools;
  std::function<void()> clear_training_pools;
  std::function<bool(const FitSettings&)> fit_host_streaming;
};

// The environment the fit path reads.
struct FitEnvironment {
  std::optional<std::string> resident_pool;  // QUORLIB_NATIVE_RESIDENT_POOL
  ResidentPoolSettings pools;
};

// "Native batch size auto-adjusted to 8192 (requested 524288; <reason>)."
std::string batch_adjusted_line(std::int64_t batch, std::int64_t requested, const std::string& reason);
// "Native batch size workload-adjusted to 4096 (from 8192; <reason>)."
std::string workload_adjusted_line(std::int64_t batch, std::int64_t from, const std::string& reason);
// [1, 0.25, 0.5]: at most `decimals` digits after the point, trailing zeros dropped.
std::string decimal_list(std::span<const double> values, int decimals);

// The in-memory fit of the encoder: a streaming source trains through its own
// fit; otherwise the request is sized, the loss weights offered, and resident
// pools tried on a GPU device when they fit one batch, falling back to host
// streaming when the device refuses them. True when a step ran.
bool run_fit(const FitHooks& hooks, const FitEnvironment& env);

// ------------------------------------------------------------ saved metadata

// How the metadata's data_range was given: absent, one [min, max] pair for
// every band, or one entry per band.
enum class RangeForm { absent, shared, per_band };

// The bands of a chunk: the cube shape's band count when the shape has four
// entries, else the metadata's n_bands.
std::int64_t chunk_band_count(std::int64_t n_bands, std::optional<std::int64_t> shape_bands);

// The entry of the given range each band's pair in a chunk's
// train_data_range comes from: kUnitPair ([0, 1]) when the range is absent,
// 0 for a shared pair, the band's own entry otherwise; a per-band range of
// another length than `bands` is a ValueError.
inline constexpr std::int64_t kUnitPair = -1;
inline constexpr std::int64_t kEmptyPair = -2;
std::vector<std::int64_t> chunk_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries);
// Bands without a finite training value take kEmptyPair ([NaN, NaN]), so that
// every decoder gives NaN for them.
void mark_empty_bands(std::vector<std::int64_t>& entries, std::span<const std::int64_t> empty_bands);

// The entry each band's valid_range in the container's band table comes from
// (none when the range is absent): 0 for a shared pair, the band's own entry
// otherwise; a per-band range with fewer than `bands` entries is an IndexError
// (entries beyond are not read).
std::optional<std::vector<std::int64_t>> band_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries);

// Band names when the metadata names none: B1, B2, ...
std::vector<std::string> default_band_names(std::int64_t bands);

// ------------------------------------------------------------ host-streaming fit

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
