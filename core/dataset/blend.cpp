/*
 * Blends overlapping values into one weighted mean per pixel and band. add gathers sums of finite
 * values with a usable weight, and finish divides them, leaving NaN where nothing was gathered.
 */
#include "dataset/blend.hpp"

#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace quorlib::dataset {

Blender::Blender(std::size_t pixels, std::size_t bands)
    : bands_(bands), count_(pixels * bands, 0), wsum_(pixels * bands, 0.0), acc_(pixels * bands, 0.0),
      first_(pixels * bands, std::numeric_limits<float>::quiet_NaN()) {}

void Blender::add(std::size_t pixel, double weight, std::span<const float> values) {
  if (pixel >= pixels() || values.size() != bands_) throw IndexError("blend position out of range");
  // Negated so that a NaN weight is skipped too.
  if (!(weight > 0.0) || !std::isfinite(weight)) return;
  const std::size_t base = pixel * bands_;
  for (std::size_t b = 0; b < bands_; ++b) {
    const float v = values[b];
    if (!std::isfinite(v)) continue;
    const std::size_t k = base + b;
    acc_[k] += weight * static_cast<double>(v);
    wsum_[k] += weight;
    if (count_[k] == 0) first_[k] = v;
    // Stops at 2: it matters only whether a value is the first and whether a second came.
    if (count_[k] < 2) ++count_[k];
  }
}

void Blender::finish(std::span<float> out) const {
  if (out.size() != acc_.size()) throw ValueError("blend output has the wrong size");
  // A lone value comes back exactly, without rounding from its weight; with none, first_ is still
  // NaN.
  for (std::size_t k = 0; k < acc_.size(); ++k)
    out[k] = count_[k] <= 1 ? first_[k] : static_cast<float>(acc_[k] / wsum_[k]);
}

}  // namespace quorlib::dataset
