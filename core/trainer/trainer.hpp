// The native trainer of one chunk's field on the CPU: the flat weight
// buffer, its initialisation, the forward pass on the field core, per-output
// loss weights, and the buffers the optimiser steps work in (gradients and
// Adam's two moments, one float per weight each).
//
// GPU devices are not part of this build: a "wgpu" or "cuda" request runs
// on the CPU and says why in fallback_reason().
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/field.hpp"
#include "field/field_layout.hpp"
#include "field/model_config.hpp"

namespace quorlib::trainer {

enum class Device { cpu, wgpu, cuda };

// "cpu", "wgpu" or "cuda"; anything else is ValueError
// "native device must be 'cpu', 'wgpu', or 'cuda'".
Device parse_device(std::string_view name);
std::string_view device_name(Device device) noexcept;

// The model-configuration values the trainer is built from.
using TrainerConfig = field::ModelConfig;

// Throws NotImplementedError for a configuration the native field cannot
// represent (another temporal mode, a deformation network, three spatial
// dimensions), naming every problem.
void check_trainer_config(const TrainerConfig& config);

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

  // Initial weights from `seed` (see weight_init.hpp); clears the gradients,
  // the optimiser moments and the step count.
  void initialize_weights(std::uint64_t seed);

  // coords: rows of (x, y, t); out: rows x output_dim() predictions.
  void forward(std::span<const float> coords, std::span<float> out);

  std::vector<float> weights() const;
  void set_weights(std::span<const float> weights);

  // One weight per output; every later training step weights the squared
  // errors of the outputs with them. All 1 at construction.
  void set_loss_weights(std::span<const float> weights);
  std::vector<float> loss_weights() const;

  std::int64_t steps_taken() const noexcept { return steps_; }

 private:
  field::FieldLayout layout_;
  Device requested_;
  Device device_ = Device::cpu;
  std::string fallback_reason_;
  std::vector<float> weights_;
  std::vector<float> gradients_;
  std::vector<float> moment1_, moment2_;
  std::vector<float> loss_weights_;
  std::int64_t steps_ = 0;
  field::Workspace workspace_;
  mutable std::mutex mutex_;  // one call at a time
};

}  // namespace quorlib::trainer
