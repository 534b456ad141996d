// The native trainer of one chunk's field on the CPU. It composes the
// families of core/nn: the hash-grid encoding and the bias-free MLP (their
// forward and backward passes fused in core/field), the per-output weighted
// squared error and Adam. It owns the flat weight buffer, the gradient
// buffer and the optimiser state, and training pools held in host memory.
//
// A training step runs the forward pass, the loss gradient (fused into the
// backward pass block by block), the backward pass and the Adam update on the
// field's thread pool. For a given thread count, the same inputs and seed give
// bit-identical weights. Buffers are kept between steps.
//
// This trainer runs on the CPU only: a "wgpu" or "cuda" request runs on the
// CPU and says why in fallback_reason().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/field.hpp"
#include "field/field_layout.hpp"
#include "field/model_config.hpp"
#include "nn/losses/weighted_mse.hpp"
#include "nn/optimizers/adam.hpp"

namespace quorlib::trainer {

enum class Device { cpu, wgpu, cuda };

// "cpu", "wgpu" or "cuda"; anything else is ValueError
// "native device must be 'cpu', 'wgpu', or 'cuda'".
Device parse_device(std::string_view name);
std::string_view device_name(Device device) noexcept;

// Adam's constants of the native trainer, chosen by measurement on realistic
// cubes (bench/bench_quality.py, a grid of beta1, beta2 and eps over several
// initial weights): a shorter memory of the gradients' moments than the
// textbook (0.9, 0.999, 1e-8) halves the final error of a field's run on
// average; eps hardly matters. One learning rate serves every weight.
inline constexpr nn::AdamParams kTrainerAdam{0.85f, 0.95f, 1e-8f};

// The model-configuration values the trainer is built from.
using TrainerConfig = field::ModelConfig;

// Throws NotImplementedError for a configuration the native field cannot
// represent (another temporal mode, a deformation network, three spatial
// dimensions), naming every problem.
void check_trainer_config(const TrainerConfig& config);

// A step's learning rate as the trainer uses it (float32): ValueError "lr
// must be a finite number >= 0" otherwise.
float step_learning_rate(double lr);

// ValueError "<name> must have shape (<rows>, <width>)" unless `shape` is
// exactly that; with no `rows` the first axis may be of any length, and the
// message names it "rows".
void check_matrix_shape(std::span<const std::int64_t> shape, std::optional<std::int64_t> rows, std::int64_t width,
                        std::string_view name);

// Whether an indexed pool stores its targets as float16 ("float16") or
// float32 ("float32"); ValueError "pool dtype must be 'float16' or
// 'float32', not '<dtype>'" otherwise.
bool pool_stores_half(std::string_view dtype);

// ValueError "indices must be one-dimensional" unless `shape` has one axis.
void check_index_vector_shape(std::span<const std::int64_t> shape);

// Training samples held in host memory: either explicit coordinate rows, or
// flat grid positions whose coordinates the trainer derives (see
// append_indexed_pool). Targets are float32 or float16.
struct TrainingPool {
  std::vector<float> coords;  // explicit pools: rows of (x, y, t)
  std::vector<std::uint32_t> indices;  // indexed pools: flat positions
  std::vector<float> time_values;      // indexed pools: time of each frame
  std::int64_t spatial_size = 0, width = 0;
  std::vector<float> targets_f32;
  std::vector<Half> targets_f16;
  std::size_t n_samples = 0;
  double importance_alpha = 1.0;
  std::vector<double> cdf;  // cumulative importance weights; empty: uniform
  bool cdf_ready = false;

  nn::TargetView targets() const noexcept {
    return targets_f32.empty() ? nn::TargetView(std::span<const Half>(targets_f16))
                               : nn::TargetView(std::span<const float>(targets_f32));
  }
};

class NativeTrainer {
 public:
  // Checks the configuration and builds the field layout; the weights start at 0
  // until initialize_weights.
  NativeTrainer(const TrainerConfig& config, Device requested);

  const field::FieldLayout& layout() const noexcept { return layout_; }
  Device requested_device() const noexcept { return requested_; }
  Device device() const noexcept { return device_; }
  // Empty when the requested device is the one in use.
  const std::string& fallback_reason() const noexcept { return fallback_reason_; }
  std::string adapter_name() const;
  // Host memory, the storage the CPU trainer keeps its pools in.
  std::int64_t storage_limit_bytes() const noexcept;
  // Scratch memory of one training sample in a step (activations and
  // their gradients, coordinates and targets).
  std::int64_t training_scratch_bytes_per_query() const noexcept;
  int output_dim() const noexcept { return layout_.output_dim(); }
  std::size_t n_params() const noexcept { return layout_.n_params(); }

  // Threads of forward passes and training steps; 0 (the default) means every
  // thread of the process's CPU set. Negative is ValueError.
  void set_thread_count(int n_threads);
  // The threads its steps use: the count set, else the process's thread count.
  int thread_count() const;

  // Initial weights from `seed` (see weight_init.hpp); clears the gradients,
  // the optimiser state and the step count, and reseeds the pool draws.
  void initialize_weights(std::uint64_t seed);

  // coords: rows of (x, y, t); out: rows x output_dim() predictions.
  void forward(std::span<const float> coords, std::span<float> out);

  std::vector<float> weights() const;
  void set_weights(std::span<const float> weights);

  // One weight per output, chosen by the caller: every later training step
  // weights the squared errors of the outputs with them, and a default
  // offered later (set_default_loss_weights) no longer replaces them. All 1,
  // chosen by nobody, at construction.
  void set_loss_weights(std::span<const float> weights);
  // The weights a training run uses unless the caller chose some (a fit's
  // band weights). Checked like set_loss_weights; returns whether they were
  // taken.
  bool set_default_loss_weights(std::span<const float> weights);
  // Weights of 1 chosen by nobody: the next default is taken again.
  void reset_loss_weights();
  std::vector<float> loss_weights() const;
  bool loss_weights_from_caller() const;

  // The Adam constants the trainer's steps use: kTrainerAdam unless
  // set_adam_constants replaced them.
  nn::AdamParams adam_constants() const;
  // Replaces them (ValueError as nn::check_adam_params) and clears the
  // optimiser's moments and step count.
  void set_adam_constants(const nn::AdamParams& params);

  std::int64_t steps_taken() const;

  // One Adam step with learning rate lr on a batch: coords rows of (x, y, t),
  // targets rows x output_dim() values. Returns, when read_loss, the mean of
  // w_j (out_j - target_j)^2 over the finite targets. A batch without any
  // finite target trains nothing: it is skipped (no step, the weights and the
  // optimiser state stay) and has no loss. Keeps no reference to the inputs.
  std::optional<double> train_step(std::span<const float> coords, const nn::TargetView& targets, float lr,
                                   bool read_loss);

  // ---- training pools (host memory) ----
  // Drops every pool.
  void clear_training_pools();
  // Replaces every pool by one explicit pool (coords rows of (x, y, t)) and
  // selects it.
  void upload_training_pool(std::span<const float> coords, const nn::TargetView& targets);
  // Appends an indexed pool and selects it. Sample j is the flat grid
  // position q = indices[j]: frame q / spatial_size at time
  // time_values[frame], cell q % spatial_size = row * width + column, at the
  // pixel centre x = (column + 0.5) / width, y = (row + 0.5) / height with
  // height = spatial_size / width.
  void append_indexed_training_pool(std::span<const std::uint32_t> indices, const nn::TargetView& targets,
                                    std::span<const float> time_values, std::int64_t spatial_size,
                                    std::int64_t width);
  void select_training_pool(std::int64_t index);
  std::size_t training_pool_count() const;
  // Samples of the selected pool (0 without one).
  std::size_t selected_pool_size() const;
  // Exponent of the selected pool's importance weights; forgets its
  // importance distribution.
  void set_training_pool_importance_alpha(double alpha);
  // Rebuilds the selected pool's importance distribution from the current
  // weights: sample weight (max(0, mean loss term of its targets) + 1e-8) ^
  // alpha; uniform when a weight is not finite or none is above 0.
  void refresh_training_pool_cdf();
  // One step on `batch` samples drawn with replacement from the selected
  // pool, uniformly or by its importance distribution (built first when
  // missing). Returns the loss; nothing when the batch held no finite target
  // and was skipped (see train_step).
  std::optional<double> train_step_from_pool(std::int64_t batch, float lr, bool importance);
  // One step on samples k < count at positions (start + k * stride) mod n of
  // the selected pool of n samples. Returns the loss, or nothing for a skipped
  // batch.
  std::optional<double> train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t count,
                                                   float lr);

 private:
  std::optional<double> step_locked(std::span<const float> coords, const nn::TargetView& targets, float lr,
                                    bool read_loss);
  TrainingPool& selected_pool();
  // Gathers samples rows_[0, n) of the pool into the batch buffers.
  nn::TargetView gather_batch(const TrainingPool& pool, std::size_t n);
  void gather_coords(const TrainingPool& pool, const std::uint64_t* samples, std::size_t n, float* coords) const;

  field::FieldLayout layout_;
  nn::WeightedMse loss_;
  bool loss_weights_from_caller_ = false;
  std::unique_ptr<nn::Optimizer> optimizer_;
  nn::AdamParams adam_constants_ = kTrainerAdam;
  Device requested_;
  Device device_ = Device::cpu;
  std::string fallback_reason_;
  int threads_ = 0;
  std::vector<float> weights_;
  std::vector<float> gradients_;
  field::Workspace workspace_;
  // Reused step buffers.
  std::vector<std::size_t> finite_counts_;
  std::vector<double> block_sums_;
  std::vector<std::uint64_t> rows_;
  std::vector<float> batch_coords_, batch_f32_, batch_out_;
  std::vector<Half> batch_f16_;
  std::vector<double> row_means_;
  // Pools.
  std::vector<TrainingPool> pools_;
  std::int64_t selected_ = -1;
  std::mt19937_64 engine_;
  mutable std::mutex mutex_;  // one call at a time
};

}  // namespace quorlib::trainer
