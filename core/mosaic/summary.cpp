#include "mosaic/mosaic.hpp"

namespace quorlib::mosaic {

std::string_view viewer_device(std::string_view mode) noexcept {
  if (mode == "native_wgpu" || mode == "native_cuda") return "gpu";
  if (mode == "tcnn_cuda") return "cuda";
  return "cpu";
}

ChunkFlags mosaic_flags(std::span<const ChunkFlags> chunks) noexcept {
  ChunkFlags all;
  for (const ChunkFlags& c : chunks) {
    all.has_residuals = all.has_residuals || c.has_residuals;
    if (c.has_mask) {
      all.has_mask = true;
      all.mask_is_static = all.mask_is_static && c.mask_is_static;
    }
  }
  all.mask_is_static = all.has_mask && all.mask_is_static;
  return all;
}

}  // namespace quorlib::mosaic
