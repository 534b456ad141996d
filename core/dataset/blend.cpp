#include "dataset/blend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace quorlib::dataset {

Blender::Blender(std::size_t pixels, std::size_t bands)
    : bands_(bands), count_(pixels, 0), wsum_(pixels, 0.0), acc_(pixels * bands, 0.0),
      first_(pixels * bands, std::numeric_limits<float>::quiet_NaN()) {}

void Blender::add(std::size_t pixel, double weight, std::span<const float> values) {
  if (pixel >= count_.size() || values.size() != bands_) throw IndexError("blend position out of range");
  if (!(weight > 0.0) || !std::isfinite(weight)) return;
  if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) return;
  double* acc = acc_.data() + pixel * bands_;
  for (std::size_t b = 0; b < bands_; ++b) acc[b] += weight * static_cast<double>(values[b]);
  if (count_[pixel]++ == 0) std::copy(values.begin(), values.end(), first_.begin() + static_cast<std::ptrdiff_t>(pixel * bands_));
  wsum_[pixel] += weight;
}

void Blender::finish(std::span<float> out) const {
  if (out.size() != acc_.size()) throw ValueError("blend output has the wrong size");
  for (std::size_t p = 0; p < count_.size(); ++p) {
    float* o = out.data() + p * bands_;
    if (count_[p] <= 1) {
      std::copy_n(first_.data() + p * bands_, bands_, o);
      continue;
    }
    const double* acc = acc_.data() + p * bands_;
    for (std::size_t b = 0; b < bands_; ++b) o[b] = static_cast<float>(acc[b] / wsum_[p]);
  }
}

}  // namespace quorlib::dataset
