// The encoding and network variants' own passes: composed, they give what
// the fused pass of the field gives (outputs and gradients, bit for bit, past
// one chunk of rows), whatever the thread count, and they refuse buffers of
// the wrong size.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/field.hpp"
#include "field_configs.hpp"
#include "nn/encodings/hash_grid.hpp"
#include "nn/networks/mlp.hpp"

namespace qf = quorlib::field;
namespace nn = quorlib::nn;

namespace {

using quorlib_test::field_config;

// One field to test: its configuration and the number of coordinate rows to run through it; name
// labels a failure.
struct Case {
  const char* name;
  qf::FieldConfig config;
  std::size_t rows;
};

// Dense and hashed levels, a spatial-only field, no hidden layer, and more
// rows than one chunk of the fused backward pass (65,536).
const std::vector<Case>& cases() {
  // Built on the first call and kept for the whole program, so the reference handed out stays
  // valid and tests may index into it.
  static const std::vector<Case> all = {
      {"dense and hashed", field_config(3, {5, 2, 10, 8, 1.7}, {3, 2, 10, 4, 2.0}, 32, 2, false), 150},
      {"spatial only", field_config(4, {6, 2, 11, 4, 1.8}, {1, 1, 8, 4, 1.0}, 24, 1, true), 77},
      {"no hidden layer", field_config(2, {4, 4, 9, 6, 1.5}, {2, 2, 10, 4, 1.5}, 8, 0, false), 64},
      {"two chunks", field_config(2, {4, 2, 10, 6, 1.5}, {2, 2, 9, 4, 1.5}, 16, 1, false), 70000},
  };
  return all;
}

std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(gen);
  return v;
}

// The families' passes over one field, composed.
struct Composed {
  std::vector<float> out, grads;
};

// Runs the encoding and the network by hand over one weight vector: features forward, outputs
// forward, then gradients back in the opposite order. It returns the outputs and one gradient
// vector laid out like w, so both can be compared directly with the fused pass.
Composed composed(const qf::FieldLayout& layout, std::span<const float> w, std::span<const float> coords,
                  std::span<const float> d_out, int threads) {
  const nn::HashGridEncoding encoding(layout);
  const nn::BiasFreeMlp network(layout);
  // Both families' weights lie in the one vector w; each family reports where its own part starts
  // and how long it is. The gradient vector is cut with the same offsets below.
  const std::span<const float> grid = w.subspan(encoding.offset(), encoding.n_params());
  const std::span<const float> mlp = w.subspan(network.offset(), network.n_params());
  // Coordinates are packed three to a row, so 450 floats are 150 rows.
  const std::size_t rows = coords.size() / 3;
  std::vector<float> features(rows * static_cast<std::size_t>(encoding.n_output_dims()));
  Composed c;
  c.out.resize(rows * static_cast<std::size_t>(network.n_output_dims()));
  // Filled with -1 rather than 0 so that a backward pass has to write its whole part. An entry
  // skipped, or added to instead of set, would differ from the fused gradients.
  c.grads.assign(layout.n_params(), -1.0f);
  encoding.forward(grid, coords, features, threads);
  network.forward(mlp, features, c.out, threads);
  std::vector<float> d_features(features.size());
  const std::span<float> grads(c.grads);
  // The network goes first because it fills d_features, the gradient with respect to its inputs,
  // which the encoding's backward pass then takes as its output gradient.
  network.backward(mlp, features, d_out, d_features, grads.subspan(network.offset(), network.n_params()), threads);
  encoding.backward(grid, coords, d_features, grads.subspan(encoding.offset(), encoding.n_params()), threads);
  return c;
}

}  // namespace

TEST(NnFamilies, ComposedPassesMatchTheFusedPassBitForBit) {
  for (const Case& fc : cases()) {
    const qf::FieldLayout layout(fc.config);
    const std::vector<float> w = uniform(layout.n_params(), -0.5f, 0.5f, 7);
    // The range runs a little past 0 and 1 on both sides, so points outside the unit cube are
    // compared as well.
    const std::vector<float> coords = uniform(3 * fc.rows, -0.05f, 1.05f, 11);
    const std::vector<float> d_out =
        uniform(fc.rows * static_cast<std::size_t>(layout.output_dim()), -1.0f, 1.0f, 13);
    SCOPED_TRACE(fc.name);
    std::vector<float> out(d_out.size()), grads(layout.n_params());
    qf::forward(layout, w, coords, out, {.n_threads = 3});
    qf::backward(layout, w, coords, d_out, grads, {.n_threads = 3});
    const Composed c = composed(layout, w, coords, d_out, 3);
    // Vector equality compares the floats with ==, without a tolerance, so a different order of
    // summation that changes a rounding fails here.
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.grads, grads);
  }
}

TEST(NnFamilies, PassesDoNotDependOnTheThreadCount) {
  const qf::FieldLayout layout(cases()[0].config);
  const std::vector<float> w = uniform(layout.n_params(), -0.5f, 0.5f, 3);
  const std::vector<float> coords = uniform(3 * 1000, 0.0f, 1.0f, 5);
  const std::vector<float> d_out = uniform(1000 * static_cast<std::size_t>(layout.output_dim()), -1.0f, 1.0f, 9);
  const Composed one = composed(layout, w, coords, d_out, 1);
  // Passes 0 as the thread count; whatever number of threads that leads to, the sums must equal
  // those of a single thread.
  const Composed many = composed(layout, w, coords, d_out, 0);
  EXPECT_EQ(one.out, many.out);
  EXPECT_EQ(one.grads, many.grads);
}

// Each refused call gets one buffer of the wrong size beside buffers that fit, so the error can
// only come from that one.
TEST(NnFamilies, RefuseBuffersOfTheWrongSize) {
  const qf::FieldLayout layout(cases()[0].config);
  const nn::HashGridEncoding encoding(layout);
  const nn::BiasFreeMlp network(layout);
  const std::vector<float> grid(encoding.n_params()), mlp(network.n_params());
  const std::vector<float> coords(3 * 4, 0.5f);
  const std::size_t d_in = static_cast<std::size_t>(encoding.n_output_dims());
  const std::size_t d_out = static_cast<std::size_t>(network.n_output_dims());
  std::vector<float> features(4 * d_in), out(4 * d_out), grid_grads(grid.size()), mlp_grads(mlp.size());
  // The grid and the output are one value short; ten coordinates do not divide into rows of three.
  std::vector<float> short_grid(grid.size() - 1), odd_coords(10), short_out(4 * d_out - 1);
  const int threads = 1;
  EXPECT_THROW(encoding.forward(short_grid, coords, features, threads), quorlib::ValueError);
  EXPECT_THROW(encoding.forward(grid, odd_coords, features, threads), quorlib::ValueError);
  EXPECT_THROW(encoding.backward(grid, coords, features, short_grid, threads), quorlib::ValueError);
  EXPECT_THROW(network.forward(mlp, features, short_out, threads), quorlib::ValueError);
  // One feature row and one stray value, while the output buffer is sized for four rows.
  EXPECT_THROW(network.forward(mlp, std::span<const float>(features).first(d_in + 1), out, threads),
               quorlib::ValueError);
  EXPECT_THROW(network.backward(mlp, features, short_out, features, mlp_grads, threads), quorlib::ValueError);
  // Hands the network a gradient buffer with the size of the grid's weights instead of its own.
  EXPECT_THROW(network.backward(mlp, features, out, features, grid_grads, threads), quorlib::ValueError);
  // Empty batches give empty outputs and zero gradients.
  grid_grads.assign(grid.size(), 1.0f);
  // The buffer was just filled with ones, so the zeros expected next must have been written by
  // this call even though it has no rows.
  encoding.backward(grid, {}, {}, grid_grads, threads);
  EXPECT_EQ(grid_grads, std::vector<float>(grid.size(), 0.0f));
}
