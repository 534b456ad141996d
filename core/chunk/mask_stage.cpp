/*
 * Hands a chunk's nodata mask to and from the section codec, and on reading accepts a decoded mask
 * only when its dimensions and frame count fit the chunk's grid.
 */
#include "chunk/mask_stage.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"

namespace quorlib::chunk {

std::vector<std::byte> write_mask(std::span<const std::uint8_t> valid, const format::ValidityLayout& layout,
                                  format::MaskKind kind) {
  return format::encode_mask_section(valid, layout, kind);
}

ChunkMask read_mask(std::span<const std::byte> section, const ChunkGrid& grid) {
  ChunkMask out;
  if (section.empty()) return out;
  format::DecodedMask mask = format::decode_mask_section(section);
  if (mask.h != grid.height || mask.w != grid.width)
    throw ValueError("chunk mask is " + dims_text(mask.h, mask.w) + " for a " + dims_text(grid.height, grid.width) +
                     " chunk");
  // In a 100-frame chunk this is 1 for a static mask and 100 otherwise. ChunkMask::masked later
  // tells the two apart by the frame count alone.
  const std::int64_t want = mask.kind == format::MaskKind::static_mask ? 1 : grid.frames;
  if (mask.frames != want)
    throw ValueError("chunk mask has " + std::to_string(mask.frames) + " frames, expected " + std::to_string(want));
  out.frames = mask.frames;
  out.height = mask.h;
  out.width = mask.w;
  out.nodata = std::move(mask.nodata);
  return out;
}

}  // namespace quorlib::chunk
