#include "chunk/outlier_stage.hpp"

#include <algorithm>
#include <string>
#include <utility>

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
  residual::DecodedResiduals decoded = residual::decode_residual_section(section, info.dtype);
  OutlierTrack track;
  track.width = grid.width;
  track.bands = grid.bands;
  track.frames.resize(static_cast<std::size_t>(grid.frames));
  if (!decoded.has_outliers) return track;
  const auto& g = decoded.grid;
  if (g.t != grid.frames || g.h != grid.height || g.w != grid.width || g.c != grid.bands)
    throw ValueError("chunk residual section is " + std::to_string(g.t) + "x" + dims_text(g.h, g.w) + "x" +
                     std::to_string(g.c) + " for a " + std::to_string(grid.frames) + "x" +
                     dims_text(grid.height, grid.width) + "x" + std::to_string(grid.bands) + " chunk");
  const std::int64_t per_frame = grid.height * grid.width * grid.bands;
  for (std::size_t t = 0; t < decoded.frames.size(); ++t) {
    residual::DecodedFrame& f = decoded.frames[t];
    FrameOutliers& out = track.frames[t];
    if (f.positions.size() != f.stored.size())
      throw ValueError("chunk residual frame " + std::to_string(t) + " has positions and values differing in count");
    out.values.resize(f.stored.size());
    for (std::size_t k = 0; k < f.stored.size(); ++k) {
      const std::int64_t p = f.positions[k];
      if (p < 0 || p >= per_frame || (k > 0 && p <= f.positions[k - 1]))
        throw ValueError("chunk residual frame " + std::to_string(t) + " has a position out of order or range");
      const double unit = value_mode == residual::ValueMode::native ? steps[static_cast<std::size_t>(p % grid.bands)]
                                                                    : static_cast<double>(f.scale);
      out.values[k] = static_cast<float>(static_cast<double>(f.stored[k]) * unit);
    }
    out.positions = std::move(f.positions);
  }
  return track;
}

}  // namespace quorlib::chunk
