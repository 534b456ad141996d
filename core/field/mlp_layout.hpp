// The padded weight layout of a bias-free MLP in the flat weight buffer: one
// row-major block per linear layer, the first layer's inputs padded to a
// multiple of 16 (the padding inputs are fed with 1.0 and act as a bias) and
// the last layer's outputs padded to a multiple of 16 (zero rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlib::field {

// x rounded up to a multiple of 16 (floor division, as Python's //).
constexpr std::int64_t pad16(std::int64_t x) noexcept {
  const std::int64_t y = x + 15;
  return (y / 16 - (y % 16 != 0 && y < 0 ? 1 : 0)) * 16;
}

// The (inputs, outputs) of each linear layer of the MLP (n_input_dims ->
// width x n_hidden_layers -> n_output_dims), the first taking
// pad16(n_input_dims) inputs; fewer than no hidden layers count as none.
struct LayerFeatures {
  std::int64_t in = 0, out = 0;
  bool operator==(const LayerFeatures&) const = default;
};
std::vector<LayerFeatures> mlp_layer_features(std::int64_t n_input_dims, std::int64_t width,
                                              std::int64_t n_output_dims, std::int64_t n_hidden_layers);

// The block (rows x cols) of layer k of n_layers: width x pad16(inputs) for
// the first (a single layer too: the first-layer rule comes first),
// pad16(outputs) x width for the last, width x width between.
struct BlockShape {
  std::int64_t rows = 0, cols = 0;
  bool operator==(const BlockShape&) const = default;
};
BlockShape mlp_block_shape(std::size_t k, std::size_t n_layers, std::int64_t n_input_dims,
                           std::int64_t n_output_dims, std::int64_t width) noexcept;
// A layer's weight (rows x cols) fits its block; else RuntimeError
// "weight of shape [rows, cols] does not fit its [r, c] block".
void check_weight_fits(std::int64_t rows, std::int64_t cols, const BlockShape& block);

struct MlpLayer {
  int in_features = 0;     // columns of the weight
  int out_features = 0;    // rows of the weight
  int block_rows = 0;      // rows of the layer's block in the flat layout
  int block_cols = 0;      // columns of the block (the row stride)
  std::size_t offset = 0;  // start of the block within the MLP's block
  bool relu = false;       // ReLU after the layer (every layer but the last)

  std::size_t block_size() const noexcept {
    return static_cast<std::size_t>(block_rows) * static_cast<std::size_t>(block_cols);
  }
};

// Layers of the MLP (n_input_dims -> width x n_hidden_layers -> n_output_dims)
// whose first layer takes pad16(n_input_dims) inputs. With zero hidden layers
// it is the single layer pad16(n_input_dims) -> n_output_dims, stored in a
// width x pad16(n_input_dims) block.
class MlpLayout {
 public:
  MlpLayout() = default;
  MlpLayout(int n_input_dims, int width, int n_output_dims, int n_hidden_layers);

  int n_input_dims() const noexcept { return n_input_dims_; }
  int padded_input_dims() const noexcept { return static_cast<int>(pad16(n_input_dims_)); }
  int width() const noexcept { return width_; }
  int n_output_dims() const noexcept { return n_output_dims_; }
  int n_hidden_layers() const noexcept { return n_hidden_layers_; }
  const std::vector<MlpLayer>& layers() const noexcept { return layers_; }
  std::size_t n_params() const noexcept { return n_params_; }
  // Multiply-adds per evaluated row.
  std::size_t macs_per_row() const noexcept;

 private:
  int n_input_dims_ = 0;
  int width_ = 0;
  int n_output_dims_ = 0;
  int n_hidden_layers_ = 0;
  std::vector<MlpLayer> layers_;
  std::size_t n_params_ = 0;
};

}  // namespace quorlib::field
