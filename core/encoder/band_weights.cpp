/*
 * Computes one loss weight per output from the band ranges and the training values. A first pass
 * over the valid rows sums squared physical values and counts the finite ones per output; the
 * second part turns these into mean powers, raw weights and finally weights divided by their mean.
 */
#include "encoder/band_weights.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"

namespace quorlib::encoder {

template <class V, class I>
BandLossWeights rrmse_loss_weights(std::span<const V> values, std::int64_t output_dim, std::span<const I> valid,
                                   std::span<const std::array<double, 2>> ranges, bool use_log) {
  if (use_log) throw ValueError("MSE_RRMSE is not supported together with use_log");
  const auto n = static_cast<std::int64_t>(ranges.size());
  // The n == 0 test must stay first, since the remainder by zero is undefined.
  if (n == 0 || output_dim % n != 0) throw ValueError("MSE_RRMSE output dimension does not match band data ranges");
  const auto D = static_cast<std::size_t>(output_dim);
  std::vector<double> lo(D), scale(D), power(D, 0.0);
  // Values that are not finite are gaps, never trained on: they count in no
  // output's power.
  std::vector<std::int64_t> count(D, 0);
  for (std::size_t j = 0; j < D; ++j) {
    // Bands repeat across the outputs: with 6 outputs and 3 bands, outputs 0 and 3 both use band
    // 0.
    const auto& r = ranges[j % static_cast<std::size_t>(n)];
    lo[j] = r[0];
    scale[j] = r[1] - r[0];
  }
  const std::uint64_t rows = D == 0 ? 0 : values.size() / D;
  // Chunks of a million rows, each summed on its own and then added, as the
  // chunked pass over a large matrix does.
  constexpr std::size_t kChunk = 1000000;
  // Changing the chunk size changes the order of the floating-point additions, and so possibly the
  // last digits of the weights.
  std::vector<double> chunk_sum(D);
  for (std::size_t start = 0; start < valid.size(); start += kChunk) {
    const std::size_t end = std::min(start + kChunk, valid.size());
    std::fill(chunk_sum.begin(), chunk_sum.end(), 0.0);
    for (std::size_t k = start; k < end; ++k) {
      // A negative index wraps to a huge unsigned value, so the single comparison below catches it
      // as well.
      const auto row = static_cast<std::uint64_t>(static_cast<std::int64_t>(valid[k]));
      if (row >= rows) throw IndexError("index " + std::to_string(static_cast<std::int64_t>(valid[k])) +
                                        " is out of bounds for the training matrix of " + std::to_string(rows) + " rows");
      const V* v = values.data() + row * D;
      for (std::size_t j = 0; j < D; ++j) {
        double x;
        if constexpr (std::is_same_v<V, Half>)
          x = static_cast<double>(to_float(v[j]));
        else
          x = static_cast<double>(v[j]);
        // Undoes the normalisation: 0 maps to the band's minimum and 1 to its maximum.
        const double p = x * scale[j] + lo[j];
        // Only this output skips the gap; the row's other outputs still count, hence one count per
        // output.
        if (!std::isfinite(p)) continue;
        chunk_sum[j] += p * p;
        ++count[j];
      }
    }
    for (std::size_t j = 0; j < D; ++j) power[j] += chunk_sum[j];
  }
  BandLossWeights out;
  out.band_power.resize(D);
  std::vector<double> w(D);
  double mean = 0;
  for (std::size_t j = 0; j < D; ++j) {
    // An output with no finite value divides by 1 instead of 0 and ends at the floor of 0.0001,
    // which also keeps the division below finite for a zero power.
    out.band_power[j] = std::max(power[j] / static_cast<double>(std::max<std::int64_t>(count[j], 1)), 0.0001);
    w[j] = scale[j] * scale[j] / out.band_power[j];
    mean += w[j];
  }
  mean = D == 0 ? 0 : mean / static_cast<double>(D);
  out.relative_scale = mean;
  out.weights.resize(D);
  // Widths 2 and 4 with powers of 4 give raw weights 1 and 4, mean 2.5, and final weights 0.4 and
  // 1.6.
  for (std::size_t j = 0; j < D; ++j) out.weights[j] = mean > 0 ? static_cast<float>(w[j] / mean) : 1.0f;
  return out;
}

// The template's body is in this source file, so each value and index type that callers use needs
// an instantiation here.
#define QUORLIB_RRMSE(V, I)                                                                                   \
  template BandLossWeights rrmse_loss_weights<V, I>(std::span<const V>, std::int64_t, std::span<const I>,   \
                                                    std::span<const std::array<double, 2>>, bool);
QUORLIB_RRMSE(float, std::uint32_t)
QUORLIB_RRMSE(float, std::int64_t)
QUORLIB_RRMSE(Half, std::uint32_t)
QUORLIB_RRMSE(Half, std::int64_t)
#undef QUORLIB_RRMSE

}  // namespace quorlib::encoder
