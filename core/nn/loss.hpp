// The loss family: compares the network's outputs with training targets and
// gives the gradient with respect to the outputs. Variants live in losses/,
// one file each: the squared error weighted per output (weighted_mse.hpp).
// Targets that are not finite are skipped: they get no gradient and do not
// count in the mean.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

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

}  // namespace quorlib::nn
