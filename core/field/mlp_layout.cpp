/*
 * Lays the weight matrices of an MLP one after the other in a flat buffer. The constructor checks
 * the sizes, takes each layer's true shape from mlp_layer_features and its padded block from
 * mlp_block_shape, and adds up the block sizes to place the next layer.
 */
#include "field/mlp_layout.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"

namespace quorlib::field {

MlpLayout::MlpLayout(int n_input_dims, int width, int n_output_dims, int n_hidden_layers)
    : n_input_dims_(n_input_dims),
      width_(width),
      n_output_dims_(n_output_dims),
      n_hidden_layers_(n_hidden_layers) {
  if (n_input_dims < 1 || width < 1 || n_output_dims < 1 || n_hidden_layers < 0)
    throw ValueError("MLP sizes must be positive");
  // These caps let the 64-bit shapes be cast to int below without loss, padding included.
  if (n_input_dims > (1 << 20) || width > (1 << 16) || n_output_dims > (1 << 16) ||
      n_hidden_layers > 1024)
    throw ValueError("MLP sizes out of range");

  const auto features = mlp_layer_features(n_input_dims, width, n_output_dims, n_hidden_layers);
  for (std::size_t k = 0; k < features.size(); ++k) {
    MlpLayer layer;
    layer.in_features = static_cast<int>(features[k].in);
    layer.out_features = static_cast<int>(features[k].out);
    layer.relu = k + 1 != features.size();
    const BlockShape block = mlp_block_shape(k, features.size(), n_input_dims, n_output_dims, width);
    layer.block_rows = static_cast<int>(block.rows);
    layer.block_cols = static_cast<int>(block.cols);
    // Can only happen without hidden layers, where the block has `width` rows: width 16 with 32
    // outputs is refused. Otherwise the rows equal the width or the padded output count.
    if (layer.out_features > layer.block_rows)
      throw ValueError("MLP output width exceeds its block");
    layer.offset = n_params_;
    // Advances by the padded block, not the weight. For 20 inputs, width 64, one hidden layer and
    // 3 outputs, the blocks are 64 x 32 and 16 x 64, so the second starts at 2048 and n_params
    // ends at 3072.
    n_params_ += layer.block_size();
    layers_.push_back(layer);
  }
}

std::vector<LayerFeatures> mlp_layer_features(std::int64_t n_input_dims, std::int64_t width,
                                              std::int64_t n_output_dims, std::int64_t n_hidden_layers) {
  const std::int64_t n_layers = std::max<std::int64_t>(n_hidden_layers, 0) + 1;
  std::vector<LayerFeatures> out;
  for (std::int64_t k = 0; k < n_layers; ++k)
    out.push_back({k == 0 ? pad16(n_input_dims) : width, k == n_layers - 1 ? n_output_dims : width});
  return out;
}

BlockShape mlp_block_shape(std::size_t k, std::size_t n_layers, std::int64_t n_input_dims,
                           std::int64_t n_output_dims, std::int64_t width) noexcept {
  if (k == 0) return {width, pad16(n_input_dims)};
  if (k == n_layers - 1) return {pad16(n_output_dims), width};
  return {width, width};
}

void check_weight_fits(std::int64_t rows, std::int64_t cols, const BlockShape& block) {
  if (rows > block.rows || cols > block.cols)
    throw RuntimeError("weight of shape [" + std::to_string(rows) + ", " + std::to_string(cols) +
                       "] does not fit its [" + std::to_string(block.rows) + ", " + std::to_string(block.cols) +
                       "] block");
}

// Counts the true outputs but the padded inputs: the 20, 64, 3 network with one hidden layer costs
// 32 * 64 + 64 * 3 = 2240.
std::size_t MlpLayout::macs_per_row() const noexcept {
  std::size_t macs = 0;
  for (const MlpLayer& layer : layers_)
    macs +=
        static_cast<std::size_t>(layer.in_features) * static_cast<std::size_t>(layer.out_features);
  return macs;
}

}  // namespace quorlib::field
