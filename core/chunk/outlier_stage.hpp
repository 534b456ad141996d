// The outlier stage of a chunk: the sparse track of corrections stored for
// the values the field reproduces worst, in the residual section (layout
// "chunked_v1", residual/outlier_section.hpp), whose own header gives the
// grid and the frame offsets. The stage's header in the chunk metadata is
// the residual information: the stored integer type, the layout, and the
// value mode with its band steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chunk/grid.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace quorlib::chunk {

// The corrections of one frame in physical units.
struct FrameOutliers {
  std::vector<std::int64_t> positions;  // within-frame ((y*W + x)*C + b), ascending
  std::vector<float> values;
};

struct OutlierTrack {
  std::int64_t width = 0, bands = 0;
  std::vector<FrameOutliers> frames;  // one per frame of the chunk (empty ones where nothing is stored)

  // The stored correction of value (t, r, c, b), 0 when none. The caller
  // checks the indices against the grid.
  float correction(std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) const noexcept;
  std::size_t bytes() const noexcept;
};

// The section of a track (residual::encode_residual_section, whose errors it
// throws); residual::describe_section gives its header.
residual::EncodedResiduals write_outliers(const residual::OutlierGrid& grid, std::span<const std::int64_t> indices,
                                          std::span<const float> values, residual::ValueMode mode,
                                          std::span<const double> steps, bool perframe_on_overflow = false);

// The track a section stores, by its header and checked against the grid:
// ValueError naming the entry for a header with another integer type than
// "int8" or "int16", another layout than "chunked_v1", or a native value mode
// without one band scale (or one per band); for a malformed section
// (residual::read_residual_layout: a section grid other than the chunk's,
// frame records that overlap or leave the section, a frame storing more
// corrections than it has values, all checked before anything is
// decompressed), a track beyond the memory budget, and a frame whose
// payloads hold another count or whose positions are out of order or range.
// Frames are decoded one at a time. A section without outliers gives a
// track of empty frames.
OutlierTrack read_outliers(std::span<const std::byte> section, const residual::ResidualInfo& header,
                           const ChunkGrid& grid);

}  // namespace quorlib::chunk
