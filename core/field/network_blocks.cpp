#include "field/network_blocks.hpp"

namespace quorlib::field {

std::vector<NetworkBlock> network_blocks(bool deformation, bool temporal, bool latent) {
  std::vector<NetworkBlock> out;
  if (deformation) {
    out.push_back({BlockKind::grid, "deform_grid", "enc_deform"});
    out.push_back({BlockKind::mlp, "deform_mlp", "net_deform"});
  }
  out.push_back({BlockKind::grid, "spatial", "enc_spatial"});
  if (temporal && latent) {
    out.push_back({BlockKind::grid, "code", "enc_code"});
    out.push_back({BlockKind::grid, "time", "enc_time"});
  } else if (temporal) {
    out.push_back({BlockKind::grid, "phenology", "enc_phenology"});
  }
  out.push_back({BlockKind::mlp, "decoder", "decoder"});
  return out;
}

}  // namespace quorlib::field
