/*
 * Stateless helpers that map a mode to a device label, merge chunk flags, turn a position into a
 * pixel and choose how bands are returned.
 */
#include "mosaic/mosaic.hpp"

#include <cmath>

#include "common/errors.hpp"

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
  // Without any masked chunk the static flag ends false; otherwise one non-static mask is enough
  // to clear it.
  all.mask_is_static = all.has_mask && all.mask_is_static;
  return all;
}

std::pair<double, double> pixel_of_position(double a, double c, double e, double f, double lon, double lat) {
  // No rotation terms enter here. A zero a or e gives an infinity or NaN, which the next check
  // rejects.
  const double col = (lon - c) / a, row = (lat - f) / e;
  if (!std::isfinite(col) || !std::isfinite(row)) throw ValueError("cannot convert a non-finite position to a pixel");
  // Row comes first, although lon is passed before lat.
  return {std::nearbyint(row), std::nearbyint(col)};
}

BandPick band_pick(bool index_given, std::int64_t bands, bool whole_frame) noexcept {
  if (index_given && bands > 1) return BandPick::one;
  return whole_frame && bands == 1 ? BandPick::squeeze : BandPick::all;
}

}  // namespace quorlib::mosaic
