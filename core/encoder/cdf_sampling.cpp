/*
 * Draws sample positions in proportion to their weight, using running sums in two levels.
 * importance_error_weights turns prediction errors into weights, build_hierarchical_cdf turns
 * those into per-block float32 sums and a float64 distribution over the blocks, and
 * sample_hierarchical_cdf picks a block first and then a position inside it.
 * flatten_hierarchical_cdf joins the two levels into one array. The record's arrays must agree in
 * length, which check_hierarchical_cdf verifies.
 */
#include "encoder/cdf_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace quorlib::encoder {

// The number of engine outputs consumed varies, because rejected ones are drawn again. With span
// 10, 2^64 - 1 leaves remainder 5, so limit ends in ...610 and the six outputs from there up are
// rejected; those below it hold each remainder equally often.
std::int64_t FitRandom::integer(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) throw ValueError("empty range for a random integer");
  const auto span = static_cast<std::uint64_t>(hi - lo);
  // Reject the top partial copy of [0, span) so every value is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  std::uint64_t x;
  do {
    x = engine_();
  } while (x >= limit);
  return lo + static_cast<std::int64_t>(x % span);
}

// The result is sorted by position, so entry k does not belong to draw k. With no blocks or no
// valid positions it holds n zeros rather than being empty, so a caller must rule that case out
// first.
std::vector<std::int64_t> sample_hierarchical_cdf(const HierarchicalCdf& cdf, std::span<const double> block_u,
                                                  std::span<const double> within_u, std::int64_t valid_count) {
  const std::size_t n = std::min(block_u.size(), within_u.size());
  std::vector<std::int64_t> order(n);
  if (n == 0 || cdf.block_cdf.empty() || valid_count <= 0) return order;
  const double total = cdf.block_cdf.back();
  const auto blocks = static_cast<std::int64_t>(cdf.block_cdf.size());
  std::vector<std::int64_t> chosen(n);
  // The first running sum that reaches the draw names the block: with block_cdf {2, 5, 10} and u =
  // 0.3 the draw is 3 and block 1 is chosen. A block of total 0 repeats the sum before it and is
  // passed over. The min keeps a draw beyond the last sum in the last block.
  for (std::size_t k = 0; k < n; ++k) {
    const double draw = block_u[k] * total;
    const auto it = std::lower_bound(cdf.block_cdf.begin(), cdf.block_cdf.end(), draw);
    chosen[k] = std::min<std::int64_t>(it - cdf.block_cdf.begin(), blocks - 1);
  }
  // Samples grouped by block in increasing block order, each group in draw order.
  std::vector<std::size_t> by_block(n);
  for (std::size_t k = 0; k < n; ++k) by_block[k] = k;
  std::stable_sort(by_block.begin(), by_block.end(), [&](std::size_t a, std::size_t b) { return chosen[a] < chosen[b]; });
  std::vector<float> draws;
  std::size_t cursor = 0;
  const std::int64_t S = cdf.block_size;
  // Each pass handles one run of samples that share a block, [g, e) in by_block. Their draws are
  // scaled by the block's own total and cast to float32, the precision of local_cdf, so a draw
  // that rounds up to the total still finds an entry. Sorting the draws makes the positions ascend
  // within the block, and since blocks ascend too, the whole result does.
  for (std::size_t g = 0; g < n;) {
    const std::int64_t block = chosen[by_block[g]];
    std::size_t e = g;
    draws.clear();
    for (; e < n && chosen[by_block[e]] == block; ++e)
      draws.push_back(static_cast<float>(within_u[by_block[e]] * cdf.block_totals[static_cast<std::size_t>(block)]));
    std::sort(draws.begin(), draws.end());
    const std::int64_t start = block * S;
    const std::int64_t end = std::min(start + S, valid_count);
    const auto first = cdf.local_cdf.begin() + start;
    const auto last = cdf.local_cdf.begin() + std::max(start, std::min<std::int64_t>(end, static_cast<std::int64_t>(cdf.local_cdf.size())));
    for (float d : draws) order[cursor++] = start + (std::lower_bound(first, last, d) - first);
    g = e;
  }
  // A draw above the last sum in range yields the end of that range, which can be valid_count
  // itself; this brings it back to the last valid position.
  for (auto& p : order) p = std::min(p, valid_count - 1);
  return order;
}

// All block draws are taken from the generator before the first position draw, so changing this
// order changes the samples a seed gives. A negative count is treated as 0.
std::vector<std::int64_t> sample_hierarchical_cdf(FitRandom& rng, const HierarchicalCdf& cdf, std::int64_t count,
                                                  std::int64_t valid_count) {
  std::vector<double> u(static_cast<std::size_t>(2 * std::max<std::int64_t>(count, 0)));
  for (auto& x : u) x = rng.uniform();
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  return sample_hierarchical_cdf(cdf, std::span<const double>(u).first(n), std::span<const double>(u).subspan(n),
                                 valid_count);
}

// Block b gets the sum of all blocks before it, block_cdf[b - 1]; block 0 needs no offset. If
// block 0 ends at 6 and block 1 starts with local sums 1 and 4, the flat values go on as 7 and 10.
std::vector<float> flatten_hierarchical_cdf(const HierarchicalCdf& cdf, std::int64_t valid_count) {
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(valid_count, 0, static_cast<std::int64_t>(cdf.local_cdf.size())));
  std::vector<float> flat(cdf.local_cdf.begin(), cdf.local_cdf.begin() + static_cast<std::ptrdiff_t>(n));
  const std::int64_t S = cdf.block_size;
  for (std::size_t b = 1; b < cdf.block_cdf.size(); ++b) {
    const auto start = static_cast<std::int64_t>(b) * S;
    const std::int64_t end = std::min<std::int64_t>(start + S, static_cast<std::int64_t>(n));
    const auto add = static_cast<float>(cdf.block_cdf[b - 1]);
    for (std::int64_t i = start; i < end; ++i) flat[static_cast<std::size_t>(i)] += add;
  }
  return flat;
}

// A batch of 1000 gives 8192, 4096 gives 16384 and 20000 gives 65536.
std::int64_t importance_evaluation_batch(std::int64_t batch_size) {
  return std::max<std::int64_t>(std::min<std::int64_t>(4 * batch_size, 65536), 8192);
}

template <class V>
void importance_error_weights(std::span<const float> prediction, std::span<const V> targets, std::int64_t rows,
                              std::int64_t columns, float alpha, std::span<float> weights) {
  const auto C = static_cast<std::size_t>(columns);
  for (std::int64_t r = 0; r < rows; ++r) {
    const auto base = static_cast<std::size_t>(r) * C;
    float sum = 0.0f;
    std::size_t finite = 0;
    for (std::size_t j = 0; j < C; ++j) {
      float t;
      if constexpr (std::is_same_v<V, Half>)
        t = to_float(targets[base + j]);
      else
        t = targets[base + j];
      if (!std::isfinite(t)) continue;  // a gap: never trained on, no error
      const float d = prediction[base + j] - t;
      sum += d * d;
      ++finite;
    }
    // Dividing by the finite count keeps gaps from diluting the error: differences 1 and 3 beside
    // one gap give 10 / 2 = 5. A NaN prediction passes through the max, and with a non-zero alpha
    // the NaN weight later makes build_hierarchical_cdf fall back to uniform weights.
    const float mse = finite == 0 ? 0.0f : sum / static_cast<float>(finite);
    weights[static_cast<std::size_t>(r)] = std::pow(std::max(mse, 0.0f), alpha) + 1e-8f;
  }
}
template void importance_error_weights<float>(std::span<const float>, std::span<const float>, std::int64_t,
                                              std::int64_t, float, std::span<float>);
template void importance_error_weights<Half>(std::span<const float>, std::span<const Half>, std::int64_t,
                                             std::int64_t, float, std::span<float>);

HierarchicalCdf build_hierarchical_cdf(std::vector<float> weights) {
  HierarchicalCdf cdf;
  bool uniform = weights.empty();
  float hi = -std::numeric_limits<float>::infinity();
  for (float w : weights) {
    if (!std::isfinite(w)) {
      uniform = true;
      break;
    }
    hi = std::max(hi, w);
  }
  if (uniform || hi <= 0.0f) std::fill(weights.begin(), weights.end(), 1.0f);
  const auto n = static_cast<std::int64_t>(weights.size());
  const std::int64_t S = kCdfBlockSize;
  double running = 0.0;
  // The sums overwrite the weights in place and restart every S entries, which limits float32
  // rounding to one block; a single float32 sum of ones would stop growing at 2^24. 2,500,000
  // weights give three blocks, the last with 402,848 entries. The total stored is exactly the
  // block's last local sum, which the sampler relies on when it scales its draws.
  for (std::int64_t start = 0; start < n; start += S) {
    const std::int64_t end = std::min(start + S, n);
    float sum = 0.0f;
    for (std::int64_t i = start; i < end; ++i) {
      sum += weights[static_cast<std::size_t>(i)];
      weights[static_cast<std::size_t>(i)] = sum;
    }
    cdf.block_totals.push_back(static_cast<double>(sum));
    running += static_cast<double>(sum);
    cdf.block_cdf.push_back(running);
  }
  cdf.local_cdf = std::move(weights);
  cdf.block_size = S;
  return cdf;
}

}  // namespace quorlib::encoder

namespace quorlib::encoder {
// The block size is tested first because the block count divides by it. The count rounds up, so a
// partly filled last block needs its own entry, and valid_count 0 needs none. Equal lengths matter
// because sample_hierarchical_cdf finds a block in block_cdf and then indexes block_totals with
// it.
void check_hierarchical_cdf(const HierarchicalCdf& cdf, std::int64_t valid_count) {
  if (cdf.block_size < 1) throw ValueError("the sampler's block size must be positive");
  if (cdf.block_cdf.size() != cdf.block_totals.size())
    throw ValueError("the sampler's block_cdf and block_totals differ in length");
  if (valid_count < 0 || valid_count > static_cast<std::int64_t>(cdf.local_cdf.size()))
    throw ValueError("valid_count does not match the sampler's local_cdf");
  const std::int64_t blocks = (valid_count + cdf.block_size - 1) / cdf.block_size;
  if (static_cast<std::int64_t>(cdf.block_cdf.size()) != blocks)
    throw ValueError("the sampler has " + std::to_string(cdf.block_cdf.size()) + " blocks for " +
                     std::to_string(valid_count) + " positions");
}
}  // namespace quorlib::encoder
