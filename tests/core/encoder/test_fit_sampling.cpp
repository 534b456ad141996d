// Two-level CDF draws, flattening, importance weights, pass orders.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "encoder/cdf_sampling.hpp"
#include "encoder/stream_training.hpp"

using namespace quorlib::encoder;

namespace {

// Weights 1..5 at positions 0..4 in blocks of 2.
HierarchicalCdf worked_example() {
  return {{1, 3, 3, 7, 5}, {3, 10, 15}, {3, 7, 5}, 2};
}

}  // namespace

TEST(FitSampling, WorkedExampleDraws) {
  const auto cdf = worked_example();
  const std::vector<double> blocks{0.1, 0.5, 0.9}, within{0.5, 0.5, 0.5};
  EXPECT_EQ(sample_hierarchical_cdf(cdf, blocks, within, 5), (std::vector<std::int64_t>{1, 3, 4}));
  // A draw equal to a running sum takes that position: 1.0 and 3.0 in block 0.
  const std::vector<double> b0{0.0, 0.0}, w{1.0 / 3.0, 1.0};
  EXPECT_EQ(sample_hierarchical_cdf(cdf, b0, w, 5), (std::vector<std::int64_t>{0, 1}));
  const std::vector<double> zero{0.0};
  EXPECT_EQ(sample_hierarchical_cdf(cdf, zero, zero, 5), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(sample_hierarchical_cdf(cdf, {}, {}, 5).empty());
  EXPECT_EQ(flatten_hierarchical_cdf(cdf, 5), (std::vector<float>{1, 3, 6, 10, 15}));
}

TEST(FitSampling, ResultIsSortedAndReproducible) {
  std::vector<float> w(1000);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 7 + 1);
  const auto cdf = build_hierarchical_cdf(w);
  FitRandom a(42), b(42);
  const auto x = sample_hierarchical_cdf(a, cdf, 256, 1000);
  EXPECT_EQ(x, sample_hierarchical_cdf(b, cdf, 256, 1000));
  EXPECT_TRUE(std::is_sorted(x.begin(), x.end()));
  EXPECT_LT(x.back(), 1000);
}

TEST(FitSampling, BlocksOfTwoToTheTwenty) {
  std::vector<float> w(kCdfBlockSize + 1, 1.0f);
  w.back() = 0.5f;
  const auto cdf = build_hierarchical_cdf(w);
  ASSERT_EQ(cdf.block_totals.size(), 2u);
  EXPECT_EQ(cdf.block_totals[1], 0.5);
  EXPECT_EQ(cdf.local_cdf.back(), 0.5f);
  const std::vector<double> last{0.9999999}, any{0.3};
  EXPECT_EQ(sample_hierarchical_cdf(cdf, last, any, kCdfBlockSize + 1)[0], kCdfBlockSize);
  EXPECT_EQ(build_hierarchical_cdf(std::vector<float>(kCdfBlockSize, 1.0f)).block_totals.size(), 1u);
}

TEST(FitSampling, ImportanceWeights) {
  EXPECT_EQ(importance_evaluation_batch(1000), 8192);
  EXPECT_EQ(importance_evaluation_batch(10000), 40000);
  EXPECT_EQ(importance_evaluation_batch(524288), 65536);
  // alpha 2 with errors 0.01 and 0.04 (one column): 1e-4 + 1e-8 and 1.6e-3 + 1e-8
  const std::vector<float> pred{0.1f, 0.2f}, target{0.0f, 0.0f};
  std::vector<float> w(2);
  importance_error_weights<float>(pred, target, 2, 1, 2.0f, w);
  EXPECT_FLOAT_EQ(w[0], 1e-4f + 1e-8f);
  EXPECT_FLOAT_EQ(w[1], 1.6e-3f + 1e-8f);
  // An exact model: every weight 1e-8; alpha 0: every weight 1.
  importance_error_weights<float>(target, target, 2, 1, 1.0f, w);
  EXPECT_EQ(w[0], 1e-8f);
  importance_error_weights<float>(pred, target, 2, 1, 0.0f, w);
  EXPECT_EQ(w[1], 1.0f);
  // A gap (a target that is not finite) is left out of its row's mean; a row
  // without a finite target has the error 0. A NaN prediction still counts.
  const std::vector<float> p2{0.1f, 0.7f, 0.5f, 0.5f, NAN, 0.0f}, t2{0.0f, NAN, NAN, INFINITY, 0.0f, 0.0f};
  std::vector<float> w3(3);
  importance_error_weights<float>(p2, t2, 3, 2, 1.0f, w3);
  EXPECT_FLOAT_EQ(w3[0], 0.01f + 1e-8f);
  EXPECT_EQ(w3[1], 1e-8f);
  EXPECT_TRUE(std::isnan(w3[2]));
  // A NaN anywhere turns the whole record uniform.
  const auto cdf = build_hierarchical_cdf({0.5f, NAN, 2.0f});
  EXPECT_EQ(cdf.local_cdf, (std::vector<float>{1, 2, 3}));
}

TEST(FitSampling, PassOrderStrides) {
  // Strides are coprime with the count and inside their range.
  const struct { std::int64_t count; std::set<std::uint64_t> allowed; } cases[] = {
      {1, {1}}, {2, {1}}, {3, {1, 2}}, {4, {1, 3}}, {6, {1, 5}}, {10, {3, 7, 9}}};
  for (const auto& c : cases) {
    FitRandom rng(7);
    for (int i = 0; i < 50; ++i) {
      const auto p = draw_pass_order(rng, c.count);
      EXPECT_TRUE(c.allowed.count(p.stride)) << c.count << " stride " << p.stride;
      EXPECT_LT(p.offset, static_cast<std::uint64_t>(c.count));
    }
  }
}

TEST(FitSampling, UniformOrderOfOnePass) {
  // valid 10, batch 4: three steps; positions (offset + i * stride) mod 10, i < 12.
  const PassOrder pass{3, 4};
  std::vector<std::uint64_t> all, step(4);
  for (int s = 0; s < 3; ++s) {
    uniform_batch_order(pass, s, 4, 10, step);
    all.insert(all.end(), step.begin(), step.end());
  }
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], (4 + i * 3) % 10);
  EXPECT_EQ(std::set<std::uint64_t>(all.begin(), all.end()).size(), 10u);  // two repeats in the third batch
}
