/*
 * Computes the weighted squared error and its gradient over rows of targets in float32 or float16.
 * Each pass picks the target type once through with_targets and then runs one templated loop.
 * Targets are indexed from first_row, while outputs, gradients and row means start at 0 for the
 * same row. The methods do not check span sizes, so the caller must pass buffers that cover the
 * rows.
 */
#include "nn/losses/weighted_mse.hpp"

#include <cmath>
#include <string>

#include "common/errors.hpp"

namespace quorlib::nn {
namespace {

inline float value_of(float v) noexcept { return v; }
inline float value_of(Half h) noexcept { return to_float(h); }
inline bool finite(float v) noexcept { return std::isfinite(v); }
inline bool finite(Half h) noexcept { return is_finite(h); }

// fn is instantiated for both pointer types and must return the same type for each. The branch is
// taken once per call, not per value.
template <class Fn>
decltype(auto) with_targets(const TargetView& t, Fn&& fn) {
  return t.is_half() ? fn(t.f16()) : fn(t.f32());
}

}  // namespace

WeightedMse::WeightedMse(int n_outputs) {
  if (n_outputs < 1) throw ValueError("a loss needs at least one output");
  weights_.assign(static_cast<std::size_t>(n_outputs), 1.0f);
}

void WeightedMse::set_weights(std::span<const float> weights) {
  // The width is fixed by the constructor; weights may change but not their number, since it is
  // also the row stride.
  if (weights.size() != weights_.size())
    throw ValueError("loss weights must hold " + std::to_string(weights_.size()) + " values (one per output), not " +
                     std::to_string(weights.size()));
  for (const float w : weights)
    if (!std::isfinite(w) || w < 0) throw ValueError("loss weights must be finite and not negative");
  weights_.assign(weights.begin(), weights.end());
}

std::size_t WeightedMse::count(const TargetView& targets, std::size_t first_row, std::size_t n_rows) const {
  const std::size_t width = weights_.size();
  return with_targets(targets, [&](const auto* t) {
    std::size_t n = 0;
    const auto* p = t + first_row * width;
    const std::size_t total = n_rows * width;
    for (std::size_t i = 0; i < total; ++i) n += finite(p[i]) ? 1 : 0;
    return n;
  });
}

double WeightedMse::gradient(std::span<const float> out, const TargetView& targets, std::size_t first_row,
                             float scale, std::span<float> d_out) const {
  const std::size_t width = weights_.size();
  const std::size_t rows = out.size() / width;
  // The largest output width the core builds is far below this; wider rows
  // take the general path.
  constexpr std::size_t kMaxWidth = 256;
  float coef[kMaxWidth];
  const bool small = width <= kMaxWidth;
  if (small)
    for (std::size_t j = 0; j < width; ++j) coef[j] = 2.0f * weights_[j] * scale;
  return with_targets(targets, [&](const auto* t) {
    const auto* tr = t + first_row * width;
    double sum = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* o = out.data() + r * width;
      float* d = d_out.data() + r * width;
      const auto* tt = tr + r * width;
      double row = 0;
      for (std::size_t j = 0; j < width; ++j) {
        if (!finite(tt[j])) {
          // The zero must be written, because d_out is overwritten and may hold old values.
          d[j] = 0.0f;
          continue;
        }
        const float diff = o[j] - value_of(tt[j]);
        d[j] = (small ? coef[j] : 2.0f * weights_[j] * scale) * diff;
        // scale affects only the gradient, not the returned sum. With weight 0.5, output 3, target
        // 1 and scale 0.25, diff is 2, d is 0.5 and the term added is 2.
        row += static_cast<double>(weights_[j]) * (static_cast<double>(diff) * static_cast<double>(diff));
      }
      sum += row;
    }
    return sum;
  });
}

void WeightedMse::row_means(std::span<const float> out, const TargetView& targets, std::size_t first_row,
                            std::span<double> per_row) const {
  const std::size_t width = weights_.size();
  with_targets(targets, [&](const auto* t) {
    for (std::size_t r = 0; r < per_row.size(); ++r) {
      const float* o = out.data() + r * width;
      const auto* tt = t + (first_row + r) * width;
      double sum = 0;
      std::size_t n = 0;
      for (std::size_t j = 0; j < width; ++j) {
        if (!finite(tt[j])) continue;
        const double diff = static_cast<double>(o[j]) - static_cast<double>(value_of(tt[j]));
        sum += static_cast<double>(weights_[j]) * diff * diff;
        ++n;
      }
      // Divides by the number of finite targets, not by the sum of weights; the test on n avoids 0
      // / 0 for a row without any.
      per_row[r] = n ? sum / static_cast<double>(n) : 0.0;
    }
    return 0;
  });
}

}  // namespace quorlib::nn
