// The blocks of the tensor network's flat weight buffer, in their order, and
// the fixed shape of its deformation network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/model_config.hpp"

namespace quorlib::field {

// The deformation network: a grid of (3 dims, 4 levels, 2 features, log2
// size 14, base resolution 16, scale 1.5) on (0.1 x, 0.1 y, t) and an MLP of
// width 64 and one hidden layer giving (dx, dy) scaled by 0.001.
struct DeformationShape {
  static constexpr std::int64_t dims = 3, levels = 4, features = 2, log2_size = 14, base_resolution = 16;
  static constexpr double scale = 1.5;
  static constexpr double spatial_scale = 0.1;
  static constexpr std::int64_t width = 64, outputs = 2, hidden_layers = 1;
  static constexpr double offset_scale = 0.001;
};

enum class BlockKind { grid, mlp };

struct NetworkBlock {
  BlockKind kind;
  std::string_view name;       // the block's name in the exported components
  std::string_view attribute;  // the network's member that holds it
};

// The blocks in buffer order: the deformation grid and MLP lead when
// deformation is enabled; then the spatial grid; then, unless the temporal
// encoding is disabled, the code and time grids (latent mode) or the
// phenology grid; the decoder MLP last.
std::vector<NetworkBlock> network_blocks(bool deformation, bool temporal, bool latent);

// The settings a tensor network publishes its configuration with:
// block_h x block_w pixels of n_bands values per row, and a latent temporal
// encoding when the temporal encoding is enabled and its mode is "latent".
EncoderModelSettings network_settings(std::int64_t block_h, std::int64_t block_w, std::int64_t n_bands,
                                      bool disable_temporal, std::string_view temporal_mode) noexcept;

// The encoding grids a network builds after its deformation network, in
// buffer order, each with its dimension and the position of its first size
// parameter among the constructor values (network_param): the 2-D spatial
// grid, then unless the temporal encoding is disabled the 2-D code and time
// grids (latent mode) or the 3-D phenology grid.
struct EncodingGrid {
  std::string_view attribute;
  std::int64_t dim = 0;
  std::size_t first_param = 0;
};
std::vector<EncodingGrid> encoding_grids(bool temporal, bool latent);
// The decoder's input width from those grids' output widths in that order:
// the spatial grid's plus the temporal encoding's, which in latent mode is
// the code grid's and must equal the time grid's (nothing when they differ).
std::optional<std::int64_t> decoder_input_width(std::span<const std::int64_t> widths, bool latent);

// The shape of an MLP block in the flat buffer: the deformation MLP maps its
// grid's `deform_in` features to DeformationShape's outputs at its width,
// the decoder has the network's own shape; a grid block has none (zeros).
struct MlpShape {
  std::int64_t n_input_dims = 0, n_output_dims = 0, width = 0;
  bool operator==(const MlpShape&) const = default;
};
MlpShape mlp_shape(const NetworkBlock& block, std::int64_t deform_in, const MlpShape& decoder) noexcept;

// A flat buffer to load a network from: one dimension and at least the sum
// of the blocks' floats, checked before any parameter changes; else
// RuntimeError "flat weight buffer of N values is too short: the network needs M".
void check_flat_buffer(std::int64_t ndim, std::int64_t numel, std::span<const std::int64_t> block_floats);

// A comparison with the reference network passes when the mean absolute
// error is below `tol`; its line reads
// "[Verify] MAE=0.000012  MaxErr=0.000100  (PASS)" (values as Python's ".6f").
struct Verification {
  bool passed = false;
  std::string line;
};
Verification verification(double mae, double max_err, double tol);

}  // namespace quorlib::field
