#include "chunk/outlier_stage.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace quorlib::chunk {

float OutlierTrack::correction(std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) const noexcept {
  const FrameOutliers& fr = frames[static_cast<std::size_t>(t)];
  const std::int64_t p = (r * width + c) * bands + b;
  const auto it = std::lower_bound(fr.positions.begin(), fr.positions.end(), p);
  if (it == fr.positions.end() || *it != p) return 0.0f;
  return fr.values[static_cast<std::size_t>(it - fr.positions.begin())];
}

std::size_t OutlierTrack::bytes() const noexcept {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.positions.size() * sizeof(std::int64_t) + f.values.size() * sizeof(float);
  return n;
}

residual::EncodedResiduals write_outliers(const residual::OutlierGrid& grid, std::span<const std::int64_t> indices,
                                          std::span<const float> values, residual::ValueMode mode,
                                          std::span<const double> steps, bool perframe_on_overflow) {
  return residual::encode_residual_section(grid, indices, values, mode, steps, perframe_on_overflow);
}

OutlierTrack read_outliers(std::span<const std::byte> section, const residual::ResidualInfo& info,
                           const ChunkGrid& grid) {
  const residual::ValueMode value_mode = residual::value_mode_of(info);
  if (info.dtype != "int8" && info.dtype != "int16")
    throw ValueError("chunk metadata 'residual_info.dtype' must be 'int8' or 'int16', got '" + info.dtype + "'");
  if (info.outlier_layout != "chunked_v1")
    throw ValueError("chunk metadata 'residual_info.outlier_layout' '" + info.outlier_layout + "' is not supported");
  std::vector<double> steps;
  if (value_mode == residual::ValueMode::native) {
    if (!info.band_scales || info.band_scales->empty())
      throw ValueError("chunk metadata 'residual_info.band_scales' is required in the native value mode");
    steps = *info.band_scales;
    if (steps.size() == 1) steps.assign(static_cast<std::size_t>(grid.bands), steps[0]);
    if (static_cast<std::int64_t>(steps.size()) != grid.bands)
      throw ValueError("chunk metadata 'residual_info.band_scales' has " + std::to_string(steps.size()) +
                       " values for " + std::to_string(grid.bands) + " bands");
  }
  // The header, the grid and every record are checked before anything is
  // decompressed; the frames are then decoded one at a time.
  const residual::ResidualLayout layout = residual::read_residual_layout(
      section, info.dtype, residual::OutlierGrid{grid.frames, grid.height, grid.width, grid.bands});
  OutlierTrack track;
  track.width = grid.width;
  track.bands = grid.bands;
  track.frames.resize(static_cast<std::size_t>(grid.frames));
  if (!layout.has_outliers) return track;
  constexpr std::int64_t kTrackBytesPerValue = sizeof(std::int64_t) + sizeof(float);
  require_within_budget(checked_size({layout.total_count(), kTrackBytesPerValue}, "the residual track"),
                        "reading the residual track");
  for (std::size_t t = 0; t < layout.frames.size(); ++t) {
    residual::DecodedFrame f = residual::decode_residual_frame(layout, t);
    FrameOutliers& out = track.frames[t];
    out.values.resize(f.stored.size());
    for (std::size_t k = 0; k < f.stored.size(); ++k) {
      const double unit = value_mode == residual::ValueMode::native
                              ? steps[static_cast<std::size_t>(f.positions[k] % grid.bands)]
                              : static_cast<double>(f.scale);
      out.values[k] = static_cast<float>(static_cast<double>(f.stored[k]) * unit);
    }
    out.positions = std::move(f.positions);
  }
  return track;
}

}  // namespace quorlib::chunk
