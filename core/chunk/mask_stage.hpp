// The mask stage of a chunk: its nodata flags, one frame for every time step
// or one per step, in the mask section (format/mask_section.hpp), whose own
// header gives the kind and the frames, rows and columns. The empty section
// means the chunk has no mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chunk/grid.hpp"
#include "format/mask_section.hpp"

namespace quorlib::chunk {

struct ChunkMask {
  // 0 without a mask, 1 for a mask that holds for every frame, else one per
  // frame of the chunk.
  std::int64_t frames = 0;
  std::int64_t height = 0, width = 0;
  std::vector<std::uint8_t> nodata;  // frames x height x width flags, 1 = nodata

  bool empty() const noexcept { return frames == 0; }
  // Whether pixel (r, c) of frame t is nodata; false without a mask. The
  // caller checks t, r and c against the grid.
  bool masked(std::int64_t t, std::int64_t r, std::int64_t c) const noexcept {
    if (frames == 0) return false;
    const std::int64_t f = frames == 1 ? 0 : t;
    return nodata[static_cast<std::size_t>((f * height + r) * width + c)] != 0;
  }
};

// The section of a mask from the validity flags of every frame
// (format::encode_mask_section, whose errors it throws).
std::vector<std::byte> write_mask(std::span<const std::uint8_t> valid, const format::ValidityLayout& layout,
                                  format::MaskKind kind);

// The mask a section stores, checked against the grid: ValueError for a
// malformed section, one of other rows and columns ("chunk mask is <h>x<w>
// for a <H>x<W> chunk"), or a frame count other than 1 for a static mask and
// grid.frames for a dynamic one. The empty section gives the empty mask.
ChunkMask read_mask(std::span<const std::byte> section, const ChunkGrid& grid);

}  // namespace quorlib::chunk
