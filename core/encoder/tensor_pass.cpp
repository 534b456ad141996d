/*
 * Turns plain sizes, row lists and value ranges into the BlockGrid, SlotMap and PhysicalConversion
 * objects that block passes work on, and throws before building one from sizes that do not agree.
 * The functions share no state. A grid from tensor_block_grid is what tensor_slot_map passes on to
 * block_slot_map, while check_tensor_layout stands apart as a test of chunk sizes.
 */
#include "encoder/tensor_pass.hpp"

#include <string>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace quorlib::encoder {

BlockGrid tensor_block_grid(std::int64_t h, std::int64_t w, std::int64_t bh, std::int64_t bw,
                            std::optional<std::pair<std::int64_t, std::int64_t>> original) {
  BlockGrid g{bh, bw, h, w, w};
  if (original) {
    g.height = original->first;
    g.width = original->second;
  } else if (bh * bw != 1) {
    // For example, 3 x 4 cells of 2 x 2 blocks give a raster of 6 x 8. Each side is checked on its
    // own; the area is not.
    const auto ph = checked_mul(h, bh), pw = checked_mul(w, bw);
    if (!ph || !pw) throw ValueError("the block grid is too large");
    g.height = *ph;
    g.width = *pw;
  }
  return g;
}

SlotMap tensor_slot_map(std::span<const std::int64_t> rows, std::int64_t cells, const BlockGrid& grid) {
  std::vector<std::int64_t> frames(rows.size()), blocks(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The test on cells comes before the division, so a count of 0 throws instead of dividing by
    // zero. With 6 cells a frame, row 14 is frame 2, block 2.
    if (cells <= 0 || rows[i] < 0) throw IndexError("row " + std::to_string(rows[i]) + " is outside the pass");
    frames[i] = rows[i] / cells;
    blocks[i] = rows[i] % cells;
  }
  return block_slot_map(frames, blocks, grid, nullptr);
}

PhysicalConversion tensor_conversion(std::vector<float> lo, std::vector<float> hi, std::int64_t bands,
                                     std::int64_t factor, bool use_log) {
  if (lo.empty() || lo.size() != hi.size()) throw ValueError("data_range is empty");
  if (lo.size() == 1 && bands > 1) {
    lo.assign(static_cast<std::size_t>(bands), lo[0]);
    hi.assign(static_cast<std::size_t>(bands), hi[0]);
  }
  // A band count of 0 or less ends here too, since lo holds at least one pair by now.
  if (static_cast<std::int64_t>(lo.size()) != bands)
    throw ValueError("data_range has " + std::to_string(lo.size()) + " [min, max] pairs for " +
                     std::to_string(bands) + " bands");
  return PhysicalConversion(lo, hi, factor, use_log);
}

void check_tensor_layout(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c) {
  for (const std::int64_t d : {t, h, w, c})
    if (d < 0 || d > 0x7FFFFFFFll)
      throw ValueError("chunk dimension " + std::to_string(d) + " does not fit the section layouts");
  // Three sides that each fit int32 can still overflow 64 bits when multiplied, hence the checked
  // product. The limit itself passes: 32768 x 32768 x 2 is exactly 2^31, and a third band is
  // refused.
  const auto frame = checked_product({h, w, c});
  if (!frame || *frame > (std::int64_t{1} << 31))
    throw ValueError("a frame of " + std::to_string(h) + " x " + std::to_string(w) + " x " + std::to_string(c) +
                     " values is more than the 2^31 the residual layout can address");
  if (t + 1 > 0xFFFFFFFFll) throw ValueError("too many frames for the section layouts");
}

}  // namespace quorlib::encoder
