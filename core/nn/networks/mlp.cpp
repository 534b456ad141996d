/*
 * Runs the decoder's half of the field. Every method checks the parameter span against the layout
 * first; initialize then fills the weight blocks layer by layer, while forward and backward pass
 * on to the field's decode kernels.
 */
#include "nn/networks/mlp.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "field/field.hpp"
#include "nn/draws.hpp"

namespace quorlib::nn {
namespace {

void check_params(std::span<const float> params, std::size_t n) {
  if (params.size() != n) throw ValueError("decoder parameters do not match the layout");
}

}  // namespace

void BiasFreeMlp::initialize(std::span<float> params, std::mt19937_64& engine) const {
  check_params(params, n_params());
  const field::MlpLayout& mlp = layout_->decoder();
  const auto& layers = mlp.layers();
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const field::MlpLayer& l = layers[k];
    // The first layer's in_features is not used here, as its padding inputs must not count towards
    // the fan-in.
    const int fan_in = k == 0 ? mlp.n_input_dims() : l.in_features;
    // For example, fan_in 16 and 8 outputs give sqrt(6 / 24) = 0.5.
    const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + l.out_features));
    float* block = params.data() + l.offset;
    for (int r = 0; r < l.block_rows; ++r)
      for (int c = 0; c < l.block_cols; ++c) {
        // Drawn before the padding test, so padding uses up an engine output too. Skipping it
        // would shift the weights that follow.
        const double u = unit_draw(engine);
        // Rows beyond the outputs and columns beyond the fan-in are padding. In the first layer
        // those columns act as the bias, which therefore starts at 0.
        const bool padding = r >= l.out_features || c >= fan_in;
        block[static_cast<std::size_t>(r) * static_cast<std::size_t>(l.block_cols) + static_cast<std::size_t>(c)] =
            padding ? 0.0f : static_cast<float>((2.0 * u - 1.0) * bound);
      }
  }
}

void BiasFreeMlp::forward(std::span<const float> params, std::span<const float> features, std::span<float> out,
                          int n_threads) const {
  check_params(params, n_params());
  field::decode(*layout_, params, features, out, field::RunOptions{.n_threads = n_threads});
}

void BiasFreeMlp::backward(std::span<const float> params, std::span<const float> features,
                           std::span<const float> d_out, std::span<float> d_features, std::span<float> grads,
                           int n_threads) const {
  check_params(params, n_params());
  field::decode_backward(*layout_, params, features, d_out, d_features, grads, field::RunOptions{.n_threads = n_threads});
}

}  // namespace quorlib::nn
