// The squared error weighted per output (band), the trainer's loss.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "nn/loss.hpp"

namespace quorlib::nn {

// L = sum over finite targets of w_j * (out_j - target_j)^2; the trainer
// divides by the count of finite targets (the mean). The terms are summed
// in double, the gradient is float32.
class WeightedMse final : public Loss {
 public:
  explicit WeightedMse(int n_outputs);

  std::string_view name() const noexcept override { return "MSE"; }
  int n_outputs() const noexcept override { return static_cast<int>(weights_.size()); }
  // One weight per output, finite and not negative; ValueError otherwise.
  void set_weights(std::span<const float> weights);
  const std::vector<float>& weights() const noexcept { return weights_; }

  std::size_t count(const TargetView& targets, std::size_t first_row, std::size_t n_rows) const override;
  double gradient(std::span<const float> out, const TargetView& targets, std::size_t first_row, float scale,
                  std::span<float> d_out) const override;
  void row_means(std::span<const float> out, const TargetView& targets, std::size_t first_row,
                 std::span<double> per_row) const override;

 private:
  std::vector<float> weights_;
};

}  // namespace quorlib::nn
