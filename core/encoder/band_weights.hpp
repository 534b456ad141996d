// Per-output loss weights of the band-wise relative squared error: output j
// (band j mod n) is weighted by width_j^2 / P_j, P_j its mean squared
// physical value over the finite values of the valid samples (at least
// 1e-4), and all weights scaled to average one. A value that is not finite
// is a gap: it is never trained on, so it counts in no output's power.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/half.hpp"

namespace quorlib::encoder {

struct BandLossWeights {
  std::vector<float> weights;      // output_dim, mean one
  std::vector<double> band_power;  // output_dim
  double relative_scale = 0;       // mean of the weights before scaling
};

// values: rows x output_dim normalised values (row-major); valid: row indices;
// ranges: [min, max] of each band (n >= 1). ValueError "MSE_RRMSE is not
// supported together with use_log" and "MSE_RRMSE output dimension does not
// match band data ranges"; IndexError for a row outside values. When every
// width is 0 the weights are all 1.
template <class V, class I>
BandLossWeights rrmse_loss_weights(std::span<const V> values, std::int64_t output_dim, std::span<const I> valid,
                                   std::span<const std::array<double, 2>> ranges, bool use_log);

}  // namespace quorlib::encoder
