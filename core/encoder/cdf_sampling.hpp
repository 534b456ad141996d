// Two-level cumulative distributions for importance sampling, the error
// weights they are built from, and the producer's random draws.
//
// The record holds float32 running sums that restart at every block of
// positions and a float64 cumulative distribution over the block totals,
// so no full-size float64 array is ever needed.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "common/half.hpp"

namespace quorlib::encoder {

inline constexpr std::int64_t kCdfBlockSize = 1 << 20;

struct HierarchicalCdf {
  std::vector<float> local_cdf;      // valid_count running sums, restarting per block
  std::vector<double> block_cdf;     // running sums of block_totals
  std::vector<double> block_totals;  // each block's last local_cdf value
  std::int64_t block_size = kCdfBlockSize;
};

// The portable generator of a producer run: std::mt19937_64, uniform doubles
// from the top 53 bits of one output, bounded integers by rejection.
class FitRandom {
 public:
  explicit FitRandom(std::uint64_t seed) : engine_(seed) {}
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi), hi > lo.
  std::int64_t integer(std::int64_t lo, std::int64_t hi);

 private:
  std::mt19937_64 engine_;
};

// `count` positions drawn with probability proportional to their weight, in
// non-decreasing order: block_u (count doubles in [0, 1)) choose the blocks,
// within_u (count doubles) the positions inside them.
std::vector<std::int64_t> sample_hierarchical_cdf(const HierarchicalCdf& cdf, std::span<const double> block_u,
                                                  std::span<const double> within_u, std::int64_t valid_count);
// The same with 2 * count doubles of `rng` (first the block draws).
std::vector<std::int64_t> sample_hierarchical_cdf(FitRandom& rng, const HierarchicalCdf& cdf, std::int64_t count,
                                                  std::int64_t valid_count);
// One flat float32 cumulative distribution over all positions.
std::vector<float> flatten_hierarchical_cdf(const HierarchicalCdf& cdf, std::int64_t valid_count);

// Rows per model evaluation of the importance pass: 4 x batch, in [8192, 65536].
std::int64_t importance_evaluation_batch(std::int64_t batch_size);

// Weights of `rows` samples: max(mean over the columns of (p - t)^2, 0)^alpha
// + 1e-8, all in float32 (the mean summed in column order). Columns whose
// target is not finite (gaps) are left out of the mean; a row without a
// finite target has the error 0.
template <class V>
void importance_error_weights(std::span<const float> prediction, std::span<const V> targets, std::int64_t rows,
                              std::int64_t columns, float alpha, std::span<float> weights);

// The record from per-sample weights (taken over): all weights become 1 when
// any is not finite or the largest is <= 0; then float32 running sums per
// block of kCdfBlockSize, float64 block totals and their running sums.
HierarchicalCdf build_hierarchical_cdf(std::vector<float> weights);

}  // namespace quorlib::encoder

namespace quorlib::encoder {
// ValueError unless the record's arrays agree with each other and with
// valid_count (block size >= 1, one total and one running sum per block,
// valid_count <= local_cdf entries, in exactly that many blocks).
void check_hierarchical_cdf(const HierarchicalCdf& cdf, std::int64_t valid_count);
}  // namespace quorlib::encoder
