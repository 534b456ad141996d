/*
 * Runs the hash grid's half of the field: each method first checks the parameter span against the
 * layout, then either draws the tables or hands over to the field's encode kernels.
 */
#include "nn/encodings/hash_grid.hpp"

#include "common/errors.hpp"
#include "field/field.hpp"
#include "nn/draws.hpp"

namespace quorlib::nn {
namespace {

void check_params(std::span<const float> params, std::size_t n) {
  if (params.size() != n) throw ValueError("hash grid parameters do not match the layout");
}

}  // namespace

void HashGridEncoding::initialize(std::span<float> params, std::mt19937_64& engine) const {
  check_params(params, n_params());
  // Maps u from [0, 1) to a symmetric range: 0 gives -1e-4 and 0.75 gives 5e-5. Each float uses
  // one engine output, so the order of this loop fixes the result for a given seed.
  for (float& p : params) p = static_cast<float>((2.0 * unit_draw(engine) - 1.0) * kInitRange);
}

void HashGridEncoding::forward(std::span<const float> params, std::span<const float> coords,
                               std::span<float> features, int n_threads) const {
  check_params(params, n_params());
  field::encode(*layout_, params, coords, features, field::RunOptions{.n_threads = n_threads});
}

void HashGridEncoding::backward(std::span<const float> params, std::span<const float> coords,
                                std::span<const float> d_features, std::span<float> grads, int n_threads) const {
  check_params(params, n_params());
  field::encode_backward(*layout_, params, coords, d_features, grads, field::RunOptions{.n_threads = n_threads});
}

}  // namespace quorlib::nn
