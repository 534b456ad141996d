#include "field/mlp_layout.hpp"

#include "common/errors.hpp"

namespace quorlib::field {

MlpLayout::MlpLayout(int n_input_dims, int width, int n_output_dims, int n_hidden_layers)
    : n_input_dims_(n_input_dims),
      width_(width),
      n_output_dims_(n_output_dims),
      n_hidden_layers_(n_hidden_layers) {
  if (n_input_dims < 1 || width < 1 || n_output_dims < 1 || n_hidden_layers < 0)
    throw ValueError("MLP sizes must be positive");
  if (n_input_dims > (1 << 20) || width > (1 << 16) || n_output_dims > (1 << 16) ||
      n_hidden_layers > 1024)
    throw ValueError("MLP sizes out of range");

  const int in0 = static_cast<int>(pad16(n_input_dims));
  const int n_layers = n_hidden_layers + 1;
  for (int k = 0; k < n_layers; ++k) {
    MlpLayer layer;
    layer.in_features = k == 0 ? in0 : width;
    layer.out_features = k == n_layers - 1 ? n_output_dims : width;
    layer.relu = k != n_layers - 1;
    // The first-layer rule comes before the last-layer rule, so a single
    // layer is stored as width x pad16(inputs).
    if (k == 0) {
      layer.block_rows = width;
      layer.block_cols = in0;
    } else if (k == n_layers - 1) {
      layer.block_rows = static_cast<int>(pad16(n_output_dims));
      layer.block_cols = width;
    } else {
      layer.block_rows = width;
      layer.block_cols = width;
    }
    if (layer.out_features > layer.block_rows)
      throw ValueError("MLP output width exceeds its block");
    layer.offset = n_params_;
    n_params_ += layer.block_size();
    layers_.push_back(layer);
  }
}

std::size_t MlpLayout::macs_per_row() const noexcept {
  std::size_t macs = 0;
  for (const MlpLayer& layer : layers_)
    macs +=
        static_cast<std::size_t>(layer.in_features) * static_cast<std::size_t>(layer.out_features);
  return macs;
}

}  // namespace quorlib::field
