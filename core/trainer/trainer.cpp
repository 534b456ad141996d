#include "trainer/trainer.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/errors.hpp"
#include "field/mlp_layout.hpp"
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

void check_trainer_config(const TrainerConfig& config) {
  std::vector<std::string> issues;
  if (config.spatial_dims != 2) issues.push_back("spatial_dims=" + std::to_string(config.spatial_dims));
  if (config.temporal_mode != "hash3d") issues.push_back("temporal_mode='" + config.temporal_mode + "'");
  if (config.enable_deformation) issues.push_back("a deformation network");
  if (issues.empty()) return;
  std::string msg = "The native trainer cannot build ";
  for (std::size_t i = 0; i < issues.size(); ++i) msg += (i ? ", " : "") + issues[i];
  msg += "; it trains 2-D hash3d fields without deformation only.";
  throw NotImplementedError(msg);
}

namespace {

field::FieldLayout checked_layout(const TrainerConfig& config) {
  check_trainer_config(config);
  return field::FieldLayout(config.field);
}

}  // namespace

NativeTrainer::NativeTrainer(const TrainerConfig& config, Device requested)
    : layout_(checked_layout(config)), requested_(requested) {
  if (requested == Device::wgpu)
    fallback_reason_ = "this build of the native trainer has no WGPU device support";
  else if (requested == Device::cuda)
    fallback_reason_ = "this build of the native trainer has no CUDA device support";
  device_ = Device::cpu;
  weights_.assign(layout_.n_params(), 0.0f);
  loss_weights_.assign(static_cast<std::size_t>(layout_.output_dim()), 1.0f);
}

std::string NativeTrainer::adapter_name() const {
  return "CPU (" + std::to_string(threads::hardware_threads()) + " threads)";
}

std::int64_t NativeTrainer::storage_limit_bytes() const noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(page);
}

std::int64_t NativeTrainer::training_scratch_bytes_per_query() const noexcept {
  const field::MlpLayout& mlp = layout_.decoder();
  const std::int64_t activations = mlp.padded_input_dims() +
                                   static_cast<std::int64_t>(mlp.width()) * mlp.n_hidden_layers() +
                                   field::pad16(mlp.n_output_dims());
  return 4 * (2 * activations + 3 + mlp.n_output_dims());
}

void NativeTrainer::initialize_weights(std::uint64_t seed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  initialize_field_weights(layout_, seed, weights_);
  gradients_.assign(weights_.size(), 0.0f);
  moment1_.assign(weights_.size(), 0.0f);
  moment2_.assign(weights_.size(), 0.0f);
  steps_ = 0;
}

void NativeTrainer::forward(std::span<const float> coords, std::span<float> out) {
  if (coords.size() % 3 != 0) throw ValueError("coords must have 3 columns (x, y, t)");
  const std::size_t rows = coords.size() / 3;
  if (out.size() != rows * static_cast<std::size_t>(layout_.output_dim()))
    throw ValueError("output buffer does not match the rows");
  const std::lock_guard<std::mutex> lock(mutex_);
  field::RunOptions options;
  options.workspace = &workspace_;
  field::forward(layout_, weights_, coords, out, options);
}

std::vector<float> NativeTrainer::weights() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return weights_;
}

void NativeTrainer::set_weights(std::span<const float> weights) {
  if (weights.size() != weights_.size())
    throw ValueError("weights must hold " + std::to_string(weights_.size()) + " values, not " +
                     std::to_string(weights.size()));
  const std::lock_guard<std::mutex> lock(mutex_);
  std::copy(weights.begin(), weights.end(), weights_.begin());
}

void NativeTrainer::set_loss_weights(std::span<const float> weights) {
  if (weights.size() != loss_weights_.size())
    throw ValueError("loss weights must hold " + std::to_string(loss_weights_.size()) + " values (one per output), not " +
                     std::to_string(weights.size()));
  const std::lock_guard<std::mutex> lock(mutex_);
  std::copy(weights.begin(), weights.end(), loss_weights_.begin());
}

std::vector<float> NativeTrainer::loss_weights() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return loss_weights_;
}

}  // namespace quorlib::trainer
