/*
 * Trains a field's weights on the CPU with a weighted squared error and Adam, from batches the
 * caller passes in or from training pools the trainer holds. A pool step writes sample numbers to
 * rows_, gathers their coordinates and targets into batch buffers, and hands these to step_locked,
 * where direct steps arrive too. One mutex guards the weights, optimiser, pools, random engine and
 * reused buffers. Public methods take it, while step_locked, selected_pool and the gather helpers
 * expect it to be held already. A pool has to be uploaded or appended before a pool step, and
 * importance sampling builds its table on first use.
 */
#include "trainer/trainer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "field/mlp_layout.hpp"
#include "nn/draws.hpp"
#include "common/thread_pool.hpp"
#include "trainer/weight_init.hpp"

namespace quorlib::trainer {

Device parse_device(std::string_view name) {
  if (name == "cpu") return Device::cpu;
  if (name == "wgpu") return Device::wgpu;
  if (name == "cuda") return Device::cuda;
  throw ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
}

std::string_view device_name(Device device) noexcept {
  switch (device) {
    case Device::cpu: return "cpu";
    case Device::wgpu: return "wgpu";
    case Device::cuda: return "cuda";
  }
  return "cpu";
}

// Zero is accepted: a step with it still runs the whole pass. NaN and infinity are refused before
// the value is narrowed to float.
float step_learning_rate(double lr) {
  if (!std::isfinite(lr) || lr < 0) throw ValueError("lr must be a finite number >= 0");
  return static_cast<float>(lr);
}

bool pool_stores_half(std::string_view dtype) {
  if (dtype == "float16") return true;
  if (dtype == "float32") return false;
  throw ValueError("pool dtype must be 'float16' or 'float32', not '" + std::string(dtype) + "'");
}

void check_index_vector_shape(std::span<const std::int64_t> shape) {
  if (shape.size() != 1) throw ValueError("indices must be one-dimensional");
}

// Without `rows` any row count passes, and the message prints the word "rows" in its place. The
// rank is tested first, so shape[0] and shape[1] are read only when both exist.
void check_matrix_shape(std::span<const std::int64_t> shape, std::optional<std::int64_t> rows, std::int64_t width,
                        std::string_view name) {
  if (shape.size() != 2 || (rows && shape[0] != *rows) || shape[1] != width)
    throw ValueError(std::string(name) + " must have shape (" + (rows ? std::to_string(*rows) : "rows") + ", " +
                     std::to_string(width) + ")");
}

// Gathers all the unsupported settings before throwing, so one message names them together:
// spatial_dims 3 with deformation gives "cannot build spatial_dims=3, a deformation network; ...".
void check_trainer_config(const TrainerConfig& config) {
  std::vector<std::string> problems;
  if (config.spatial_dims != 2) problems.push_back("spatial_dims=" + std::to_string(config.spatial_dims));
  if (config.temporal_mode != "hash3d") problems.push_back("temporal_mode='" + config.temporal_mode + "'");
  if (config.enable_deformation) problems.push_back("a deformation network");
  if (problems.empty()) return;
  std::string msg = "The native trainer cannot build ";
  for (std::size_t i = 0; i < problems.size(); ++i) msg += (i ? ", " : "") + problems[i];
  msg += "; it trains 2-D hash3d fields without deformation only.";
  throw NotImplementedError(msg);
}

namespace {

// Lets the constructor check the config inside its initialiser list: an unsupported config throws
// NotImplementedError before a layout is built from it.
field::FieldLayout checked_layout(const TrainerConfig& config) {
  check_trainer_config(config);
  return field::FieldLayout(config.field);
}

}  // namespace

namespace {

// Mixed into the caller's seed by XOR in initialize_weights. Changing it changes every sequence of
// pool draws, and with it the result of a seeded run.
constexpr std::uint64_t kPoolDrawSalt = 0x9e3779b97f4a7c15ull;
// Rows per parallel task of the finite-target count and the batch gathers.
constexpr std::size_t kRowSlice = 8192;
// Rows per forward pass of an importance refresh.
constexpr std::size_t kRefreshRows = std::size_t{1} << 16;

// Rounds up, so a partial slice gets its own task: ceil_div(8193, 8192) is 2. `b` must not be
// zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// A draw in [0, n) from one engine output (multiply-high; no modulo bias
// worth noting for n far below 2^64).
std::uint64_t bounded_draw(std::mt19937_64& engine, std::uint64_t n) {
  // The 128-bit product keeps the high bits that a 64-bit one would lose. An engine output of 2^63
  // with n = 10 gives 5, and the largest output gives 9, so n itself is not reached.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(engine()) * n) >> 64);
}

// Pool steps gather their batch into trainer buffers: refuse a batch whose
// buffers (sample numbers, coordinates, targets, outputs) exceed the budget.
void check_pool_batch(std::int64_t count, int width) {
  if (count < 1) throw ValueError("batch_size must be positive");
  // Bytes per row: 8 for the sample number, 12 for three float coordinates, and 4 + 4 per output
  // for target and prediction. With 4 outputs that is 52. Half targets are counted as if they were
  // floats.
  require_within_budget(checked_size({count, 8 + 12 + 8 * static_cast<std::int64_t>(width)}, "a pool batch"),
                        "a pool batch");
}

void check_lr(float lr) {
  if (!std::isfinite(lr) || lr < 0) throw ValueError("the learning rate must be a finite number >= 0");
}

// Requires whole (x, y, t) rows, at least one of them, and exactly one target per output in each
// row. The parallel slices index targets by row and rely on this.
void check_batch(std::span<const float> coords, const nn::TargetView& targets, int width) {
  if (coords.size() % 3 != 0) throw ValueError("coords must have 3 columns (x, y, t)");
  const std::size_t rows = coords.size() / 3;
  if (rows == 0) throw ValueError("a training step needs at least one sample");
  if (targets.size() != rows * static_cast<std::size_t>(width))
    throw ValueError("targets must hold " + std::to_string(rows) + " rows of " + std::to_string(width) +
                     " values (one per output)");
}

// Fills one of the pool's two target vectors and leaves the other empty. gather_batch tells the
// element type from targets_f32 being empty, so `pool` must be a fresh one.
void copy_targets(TrainingPool& pool, const nn::TargetView& targets) {
  if (targets.is_half())
    pool.targets_f16.assign(targets.f16(), targets.f16() + targets.size());
  else
    pool.targets_f32.assign(targets.f32(), targets.f32() + targets.size());
}

}  // namespace

// The loss is sized from layout_, so layout_ must be declared ahead of loss_ in the class. Weights
// are zero until initialize_weights or set_weights fills them, and the engine starts as it would
// after initialize_weights(0).
NativeTrainer::NativeTrainer(const TrainerConfig& config, Device requested)
    : layout_(checked_layout(config)),
      loss_(layout_.output_dim()),
      optimizer_(std::make_unique<nn::Adam>(kTrainerAdam)),
      requested_(requested),
      engine_(kPoolDrawSalt) {
  // A request for a GPU does not fail: training runs on the CPU, and the reason is kept beside the
  // requested device.
  if (requested == Device::wgpu)
    fallback_reason_ = "this build of the native trainer has no WGPU device support";
  else if (requested == Device::cuda)
    fallback_reason_ = "this build of the native trainer has no CUDA device support";
  device_ = Device::cpu;
  weights_.assign(layout_.n_params(), 0.0f);
  gradients_.assign(layout_.n_params(), 0.0f);
  optimizer_->reset(layout_.n_params());
}

std::string NativeTrainer::adapter_name() const {
  return "CPU (" + std::to_string(thread_count()) + " threads)";
}

// Physical memory in bytes, or 0 when the system does not report it. Both factors are widened
// before they are multiplied: 4194304 pages of 4096 bytes give 16 GiB.
std::int64_t NativeTrainer::storage_limit_bytes() const noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(page);
}

// Counts floats at 4 bytes each: the decoder's padded activations twice, three coordinates and one
// value per output. With 32 padded inputs, two hidden layers of 64, 4 outputs padded to 16,
// activations are 176 and the result is 4 * (352 + 3 + 4) = 1436.
std::int64_t NativeTrainer::training_scratch_bytes_per_query() const noexcept {
  const field::MlpLayout& mlp = layout_.decoder();
  const std::int64_t activations = mlp.padded_input_dims() +
                                   static_cast<std::int64_t>(mlp.width()) * mlp.n_hidden_layers() +
                                   field::pad16(mlp.n_output_dims());
  return 4 * (2 * activations + 3 + mlp.n_output_dims());
}

int NativeTrainer::thread_count() const { return threads_ > 0 ? threads_ : threads::pool_threads(); }

void NativeTrainer::set_thread_count(int n_threads) {
  if (n_threads < 0 || n_threads > threads::kMaxThreads)
    throw ValueError("the thread count must be 0 (all) or from 1 to " + std::to_string(threads::kMaxThreads));
  const std::lock_guard<std::mutex> lock(mutex_);
  threads_ = n_threads;
}

// Restarts training state along with the weights: gradients are zeroed, Adam is reset and the draw
// engine is reseeded, so the same seed repeats the same pool draws. Uploaded pools stay.
void NativeTrainer::initialize_weights(std::uint64_t seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  initialize_field_weights(layout_, seed, weights_);
  std::fill(gradients_.begin(), gradients_.end(), 0.0f);
  optimizer_->reset(weights_.size());
  engine_.seed(seed ^ kPoolDrawSalt);
}

// Takes the mutex for the whole pass because it shares workspace_ with training, so a prediction
// waits for a running step and holds up the next one.
void NativeTrainer::forward(std::span<const float> coords, std::span<float> out) {
  if (coords.size() % 3 != 0) throw ValueError("coords must have 3 columns (x, y, t)");
  const std::size_t rows = coords.size() / 3;
  if (out.size() != rows * static_cast<std::size_t>(layout_.output_dim()))
    throw ValueError("output buffer does not match the rows");
  const std::lock_guard<std::mutex> lock(mutex_);
  field::RunOptions options;
  options.n_threads = threads_;
  options.workspace = &workspace_;
  field::forward(layout_, weights_, coords, out, options);
}

// Returns a copy made under the mutex, so the caller gets the weights between two steps and not a
// half-updated set.
std::vector<float> NativeTrainer::weights() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return weights_;
}

// Replaces the weights only. Adam's moments and step count carry on from before.
void NativeTrainer::set_weights(std::span<const float> weights) {
  if (weights.size() != weights_.size())
    throw ValueError("weights must hold " + std::to_string(weights_.size()) + " values, not " +
                     std::to_string(weights.size()));
  const std::lock_guard<std::mutex> lock(mutex_);
  std::copy(weights.begin(), weights.end(), weights_.begin());
}

// Marks the weights as the caller's, which makes set_default_loss_weights leave them alone until
// reset_loss_weights. The flag is set last, so weights that are refused with an exception do not
// set it.
void NativeTrainer::set_loss_weights(std::span<const float> weights) {
  const std::lock_guard<std::mutex> lock(mutex_);
  loss_.set_weights(weights);
  loss_weights_from_caller_ = true;
}

// Applies the weights only while the caller has set none of its own, and returns whether it did.
bool NativeTrainer::set_default_loss_weights(std::span<const float> weights) {
  nn::WeightedMse(layout_.output_dim()).set_weights(weights);  // the same checks whether taken or not
  const std::lock_guard<std::mutex> lock(mutex_);
  if (loss_weights_from_caller_) return false;
  loss_.set_weights(weights);
  return true;
}

// Goes back to a weight of 1 for each output and clears the caller's mark, so later defaults are
// taken again.
void NativeTrainer::reset_loss_weights() {
  const std::lock_guard<std::mutex> lock(mutex_);
  loss_.set_weights(std::vector<float>(static_cast<std::size_t>(layout_.output_dim()), 1.0f));
  loss_weights_from_caller_ = false;
}

bool NativeTrainer::loss_weights_from_caller() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return loss_weights_from_caller_;
}

nn::AdamParams NativeTrainer::adam_constants() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return adam_constants_;
}

// Swaps in a new optimiser, so the old moments and step count are dropped. It is built and sized
// before the swap: if either throws, the old optimiser and its constants stay in place.
void NativeTrainer::set_adam_constants(const nn::AdamParams& params) {
  auto adam = std::make_unique<nn::Adam>(params);
  const std::lock_guard<std::mutex> lock(mutex_);
  adam->reset(weights_.size());
  optimizer_ = std::move(adam);
  adam_constants_ = params;
}

std::vector<float> NativeTrainer::loss_weights() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return loss_.weights();
}

// Batches skipped for having no finite target do not count, as step_locked leaves before it
// reaches the optimiser.
std::int64_t NativeTrainer::steps_taken() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return optimizer_->steps();
}

// An empty result has two meanings: `read_loss` was false, or the batch had no finite target and
// nothing was trained. The checks need only the arguments and the layout, so they run before the
// mutex is taken.
std::optional<double> NativeTrainer::train_step(std::span<const float> coords, const nn::TargetView& targets,
                                                float lr, bool read_loss) {
  check_batch(coords, targets, layout_.output_dim());
  check_lr(lr);
  const std::lock_guard<std::mutex> lock(mutex_);
  return step_locked(coords, targets, lr, read_loss);
}

// Expects mutex_ to be held and the batch to be checked. Counts the finite targets, then runs one
// backward pass that calls the loss for each block of rows and the optimiser for each finished
// range of weights.
std::optional<double> NativeTrainer::step_locked(std::span<const float> coords, const nn::TargetView& targets,
                                                 float lr, bool read_loss) {
  const std::size_t rows = coords.size() / 3;
  // The mean's divisor: the finite targets, counted per slice (exact).
  const int slices = static_cast<int>(ceil_div(rows, kRowSlice));
  finite_counts_.assign(static_cast<std::size_t>(slices), 0);
  // Each task writes only its own entry, so no locking is needed. 20000 rows make three slices of
  // 8192, 8192 and 3616.
  threads::parallel_for(slices, threads_, [&](int k, int) {
    const std::size_t first = static_cast<std::size_t>(k) * kRowSlice;
    finite_counts_[static_cast<std::size_t>(k)] = loss_.count(targets, first, std::min(kRowSlice, rows - first));
  });
  std::size_t finite = 0;
  for (const std::size_t n : finite_counts_) finite += n;
  // Leaving before begin_step keeps the weights and Adam's state as they were, and keeps the
  // division by `finite` below defined.
  if (finite == 0) return std::nullopt;  // nothing to train on: the batch is skipped

  // The loss gradient is computed per block inside the backward pass; each
  // block's sum of loss terms is kept by block and summed in order.
  const std::size_t block = field::gradient_block_rows();
  // Floating-point addition depends on order, so keeping one sum per block stops the reported loss
  // from varying with which thread finishes first.
  block_sums_.assign(ceil_div(rows, block), 0.0);
  // The mean is over finite values, not rows: 3 rows of 2 outputs with one NaN give a divisor of 5
  // and a scale of 0.2.
  const float scale = static_cast<float>(1.0 / static_cast<double>(finite));
  field::RunOptions options;
  options.n_threads = threads_;
  options.workspace = &workspace_;
  // The optimiser updates each range of weights as soon as its gradient is
  // final, on the thread that finished it.
  optimizer_->begin_step(weights_, gradients_, lr);
  field::forward_backward(
      layout_, weights_, coords,
      [&](std::size_t first_row, std::span<const float> out, std::span<float> d_out) {
        block_sums_[first_row / block] = loss_.gradient(out, targets, first_row, scale, d_out);
      },
      gradients_, options,
      [&](std::size_t first, std::size_t count) { optimizer_->update(weights_, gradients_, first, count); });
  optimizer_->end_step();
  // The weights are already updated here; `read_loss` only decides whether the block sums are
  // added up.
  if (!read_loss) return std::nullopt;
  double sum = 0;
  for (const double s : block_sums_) sum += s;
  // This is the loss of the outputs computed before the update, not of the new weights.
  return sum / static_cast<double>(finite);
}

// ---- training pools ----

void NativeTrainer::clear_training_pools() {
  const std::lock_guard<std::mutex> lock(mutex_);
  pools_.clear();
  pools_.shrink_to_fit();
  selected_ = -1;
}

// Replaces every pool held with this one and selects it. The data is copied before the mutex is
// taken, so a running step is not held up by the copy. Its empty `indices` mark it as a pool with
// stored coordinates.
void NativeTrainer::upload_training_pool(std::span<const float> coords, const nn::TargetView& targets) {
  check_batch(coords, targets, layout_.output_dim());
  TrainingPool pool;
  pool.coords.assign(coords.begin(), coords.end());
  copy_targets(pool, targets);
  pool.n_samples = coords.size() / 3;
  const std::lock_guard<std::mutex> lock(mutex_);
  pools_.clear();
  pools_.push_back(std::move(pool));
  selected_ = 0;
}

// Adds a pool that stores one grid index per sample in place of three coordinates, and selects it.
// An index is frame * spatial_size + row * width + column, which gather_coords takes apart.
// Earlier pools stay and can be selected again.
void NativeTrainer::append_indexed_training_pool(std::span<const std::uint32_t> indices,
                                                 const nn::TargetView& targets,
                                                 std::span<const float> time_values, std::int64_t spatial_size,
                                                 std::int64_t width) {
  // An empty list would leave max_element nothing to point at, and empty `indices` also mean a
  // pool with stored coordinates.
  if (indices.empty()) throw ValueError("a training pool needs at least one sample");
  if (targets.size() != indices.size() * static_cast<std::size_t>(layout_.output_dim()))
    throw ValueError("pool targets must hold one row of " + std::to_string(layout_.output_dim()) +
                     " values per index");
  if (width < 1 || spatial_size < 1 || spatial_size % width != 0)
    throw ValueError("spatial_size must be a positive multiple of the grid width");
  const std::uint32_t largest = *std::max_element(indices.begin(), indices.end());
  // Checking the largest index covers them all. With spatial_size 100 and 3 frames, 299 falls in
  // frame 2 and passes, while 300 falls in frame 3 and is refused.
  if (static_cast<std::uint64_t>(largest) / static_cast<std::uint64_t>(spatial_size) >= time_values.size())
    throw ValueError("a pool index lies beyond the frames of time_values");
  TrainingPool pool;
  pool.indices.assign(indices.begin(), indices.end());
  pool.time_values.assign(time_values.begin(), time_values.end());
  pool.spatial_size = spatial_size;
  pool.width = width;
  copy_targets(pool, targets);
  pool.n_samples = indices.size();
  const std::lock_guard<std::mutex> lock(mutex_);
  pools_.push_back(std::move(pool));
  selected_ = static_cast<std::int64_t>(pools_.size()) - 1;
}

// Each pool keeps its own importance table and alpha, so switching away and back does not force a
// refresh.
void NativeTrainer::select_training_pool(std::int64_t index) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= static_cast<std::int64_t>(pools_.size()))
    throw IndexError("training pool " + std::to_string(index) + " does not exist (the trainer holds " +
                     std::to_string(pools_.size()) + ")");
  selected_ = index;
}

std::size_t NativeTrainer::training_pool_count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pools_.size();
}

std::size_t NativeTrainer::selected_pool_size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return selected_ < 0 ? 0 : pools_[static_cast<std::size_t>(selected_)].n_samples;
}

// Expects mutex_ to be held. The reference lasts only until pools_ is changed.
TrainingPool& NativeTrainer::selected_pool() {
  if (selected_ < 0) throw RuntimeError("no training pool is uploaded");
  return pools_[static_cast<std::size_t>(selected_)];
}

// The table depends on alpha, so it is dropped here and rebuilt by the next importance step. Alpha
// 0 gives every sample the same weight.
void NativeTrainer::set_training_pool_importance_alpha(double alpha) {
  if (!std::isfinite(alpha) || alpha < 0) throw ValueError("importance alpha must be a finite number >= 0");
  const std::lock_guard<std::mutex> lock(mutex_);
  TrainingPool& pool = selected_pool();
  pool.importance_alpha = alpha;
  pool.cdf.clear();
  pool.cdf_ready = false;
}

// Writes three floats per sample, copied from the pool or worked out from its grid index. Grid
// positions are cell centres scaled to (0, 1). With width 4 and spatial_size 12, index 18 is frame
// 1, cell 6, column 2, row 1: x = 2.5 / 4 = 0.625, y = 1.5 / 3 = 0.5, t = time_values[1].
void NativeTrainer::gather_coords(const TrainingPool& pool, const std::uint64_t* samples, std::size_t n,
                                  float* coords) const {
  if (pool.indices.empty()) {
    for (std::size_t k = 0; k < n; ++k) std::copy_n(pool.coords.data() + 3 * samples[k], 3, coords + 3 * k);
    return;
  }
  const auto spatial = static_cast<std::uint64_t>(pool.spatial_size);
  const auto width = static_cast<std::uint64_t>(pool.width);
  const float fw = static_cast<float>(pool.width);
  const float fh = static_cast<float>(pool.spatial_size / pool.width);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t q = pool.indices[samples[k]];
    const std::uint64_t cell = q % spatial;
    coords[3 * k] = (static_cast<float>(cell % width) + 0.5f) / fw;
    coords[3 * k + 1] = (static_cast<float>(cell / width) + 0.5f) / fh;
    coords[3 * k + 2] = pool.time_values[q / spatial];
  }
}

// Collects the samples named in the first `n` entries of rows_, which the caller must have filled.
// The returned view points into the batch buffers, so it holds only until the next gather.
nn::TargetView NativeTrainer::gather_batch(const TrainingPool& pool, std::size_t n) {
  const std::size_t width = static_cast<std::size_t>(layout_.output_dim());
  // Sized exactly, not just large enough: step_locked derives its row count from the length of
  // batch_coords_.
  batch_coords_.resize(3 * n);
  const bool half = pool.targets_f32.empty();
  if (half)
    batch_f16_.resize(n * width);
  else
    batch_f32_.resize(n * width);
  const int slices = static_cast<int>(ceil_div(n, kRowSlice));
  // Slices write separate ranges of the batch buffers, so tasks do not touch each other's rows.
  threads::parallel_for(slices, threads_, [&](int k, int) {
    const std::size_t first = static_cast<std::size_t>(k) * kRowSlice;
    const std::size_t count = std::min(kRowSlice, n - first);
    const std::uint64_t* samples = rows_.data() + first;
    gather_coords(pool, samples, count, batch_coords_.data() + 3 * first);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t src = static_cast<std::size_t>(samples[i]) * width;
      const std::size_t dst = (first + i) * width;
      if (half)
        std::copy_n(pool.targets_f16.data() + src, width, batch_f16_.data() + dst);
      else
        std::copy_n(pool.targets_f32.data() + src, width, batch_f32_.data() + dst);
    }
  });
  if (half) return nn::TargetView(std::span<const Half>(batch_f16_.data(), n * width));
  return nn::TargetView(std::span<const float>(batch_f32_.data(), n * width));
}

// Builds the running sum of sample weights that importance draws search. Each weight is the
// sample's mean loss under the current weights, raised to alpha: means 0, 3 and 1 with alpha 1
// give about 0, 3, 4. Training steps do not clear the table, so it keeps reflecting the weights it
// was built with until it is refreshed.
void NativeTrainer::refresh_training_pool_cdf() {
  const std::lock_guard<std::mutex> lock(mutex_);
  TrainingPool& pool = selected_pool();
  const std::size_t n = pool.n_samples;
  const std::size_t width = static_cast<std::size_t>(layout_.output_dim());
  const nn::TargetView targets = pool.targets();
  pool.cdf.assign(n, 0.0);
  field::RunOptions options;
  options.n_threads = threads_;
  options.workspace = &workspace_;
  bool usable = true;
  double total = 0;
  // Working in passes of kRefreshRows bounds the coordinate and output buffers, whatever the
  // pool's size. The running total carries over from pass to pass.
  for (std::size_t first = 0; first < n; first += kRefreshRows) {
    const std::size_t count = std::min(kRefreshRows, n - first);
    rows_.resize(count);
    for (std::size_t k = 0; k < count; ++k) rows_[k] = first + k;
    batch_coords_.resize(3 * count);
    gather_coords(pool, rows_.data(), count, batch_coords_.data());
    batch_out_.resize(count * width);
    field::forward(layout_, weights_, batch_coords_, batch_out_, options);
    row_means_.resize(count);
    loss_.row_means(batch_out_, targets, first, row_means_);
    for (std::size_t k = 0; k < count; ++k) {
      // The small constant keeps samples with zero loss from having zero weight when alpha is
      // moderate. The order of max's arguments matters: with 0.0 first, a NaN mean becomes 0
      // instead of spreading into the total.
      const double w = std::pow(std::max(0.0, row_means_[k]) + 1e-8, pool.importance_alpha);
      if (!std::isfinite(w)) usable = false;
      total += w;
      pool.cdf[first + k] = total;
    }
  }
  // An overflowed or zero total cannot be sampled, so the table is emptied. It still counts as
  // ready, which makes importance steps draw uniformly rather than repeat the refresh each time.
  if (!usable || !(total > 0) || !std::isfinite(total)) pool.cdf.clear();
  pool.cdf_ready = true;
}

// Draws `batch` samples with replacement, by importance or uniformly, and trains on them. The loss
// is always read, so an empty result means that no drawn target was finite.
std::optional<double> NativeTrainer::train_step_from_pool(std::int64_t batch, float lr, bool importance) {
  check_lr(lr);
  check_pool_batch(batch, layout_.output_dim());
  bool refresh = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    refresh = importance && !selected_pool().cdf_ready;
  }
  // The refresh takes the mutex itself and the mutex is not recursive, so it has to be released
  // first. The pool is looked up again afterwards.
  if (refresh) refresh_training_pool_cdf();
  const std::lock_guard<std::mutex> lock(mutex_);
  const TrainingPool& pool = selected_pool();
  const auto n = static_cast<std::size_t>(batch);
  rows_.resize(n);
  if (importance && !pool.cdf.empty()) {
    const double total = pool.cdf.back();
    for (std::size_t k = 0; k < n; ++k) {
      const double u = nn::unit_draw(engine_) * total;
      // Finds the first running sum above `u`, so a sample is hit in proportion to its weight.
      // With sums 1, 4, 5, a `u` of 0.5 picks sample 0, 1.0 picks 1 and 4.2 picks 2. The clamp
      // covers a `u` that rounds up to the total, where the search returns the end.
      const auto it = std::upper_bound(pool.cdf.begin(), pool.cdf.end(), u);
      rows_[k] = std::min<std::uint64_t>(static_cast<std::uint64_t>(it - pool.cdf.begin()), pool.n_samples - 1);
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) rows_[k] = bounded_draw(engine_, pool.n_samples);
  }
  const nn::TargetView targets = gather_batch(pool, n);
  return step_locked(batch_coords_, targets, lr, true);
}

// Trains on samples start, start + stride and so on, wrapping at the pool's end: start 7, stride
// 3, count 4 in a pool of 10 takes 7, 0, 3, 6. No random draw is used, so these steps leave the
// engine's sequence alone. A count above the pool size repeats samples.
std::optional<double> NativeTrainer::train_step_from_pool_range(std::int64_t start, std::int64_t stride,
                                                                std::int64_t count, float lr) {
  check_lr(lr);
  const std::lock_guard<std::mutex> lock(mutex_);
  const TrainingPool& pool = selected_pool();
  const auto n = static_cast<std::int64_t>(pool.n_samples);
  if (start < 0 || start >= n) throw ValueError("start must lie in [0, pool size)");
  if (stride < 1) throw ValueError("stride must be positive");
  if (count < 1) throw ValueError("count must be positive");
  check_pool_batch(count, layout_.output_dim());
  rows_.resize(static_cast<std::size_t>(count));
  // The sum is formed in 128 bits because k * stride can exceed 64 bits for a large stride, which
  // would wrap to the wrong sample.
  const auto un = static_cast<unsigned __int128>(n);
  for (std::int64_t k = 0; k < count; ++k)
    rows_[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(start) + static_cast<unsigned __int128>(k) * static_cast<unsigned __int128>(stride)) % un);
  const nn::TargetView targets = gather_batch(pool, static_cast<std::size_t>(count));
  return step_locked(batch_coords_, targets, lr, true);
}

}  // namespace quorlib::trainer
