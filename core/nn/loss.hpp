// The loss family: compares the network's outputs with training targets and
// gives the gradient with respect to the outputs. One variant, the squared
// error weighted per output (band). Targets that are not finite are skipped:
// they get no gradient and do not count in the mean.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/half.hpp"

namespace quorlib::nn {

// Training targets, rows x width values in float32 or float16 (row-major).
class TargetView {
 public:
  TargetView() = default;
  TargetView(std::span<const float> values) noexcept : f32_(values.data()), size_(values.size()) {}
  TargetView(std::span<const Half> values) noexcept : f16_(values.data()), size_(values.size()) {}

  std::size_t size() const noexcept { return size_; }
  bool is_half() const noexcept { return f16_ != nullptr; }
  const float* f32() const noexcept { return f32_; }
  const Half* f16() const noexcept { return f16_; }

 private:
  const float* f32_ = nullptr;
  const Half* f16_ = nullptr;
  std::size_t size_ = 0;
};

class Loss {
 public:
  virtual ~Loss() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual int n_outputs() const noexcept = 0;
  // Targets of rows [first_row, first_row + n_rows) that take part in the loss.
  virtual std::size_t count(const TargetView& targets, std::size_t first_row, std::size_t n_rows) const = 0;
  // For the rows [first_row, first_row + out.size() / n_outputs()): writes
  // d_out = scale * d(sum of the rows' loss terms)/d(out) and returns that sum.
  virtual double gradient(std::span<const float> out, const TargetView& targets, std::size_t first_row,
                          float scale, std::span<float> d_out) const = 0;
  // Mean loss term of each row over its finite targets (0 for a row without
  // any), per_row[k] for row first_row + k.
  virtual void row_means(std::span<const float> out, const TargetView& targets, std::size_t first_row,
                         std::span<double> per_row) const = 0;
};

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
