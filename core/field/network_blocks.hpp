// The blocks of the tensor network's flat weight buffer, in their order, and
// the fixed shape of its deformation network.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

}  // namespace quorlib::field
