// The grid the tensor backend's quality, residual and packaging passes walk:
// its block layout and unpadded raster, the slot map of the rows a batch
// evaluates, the conversion of those rows to physical units and the chunk
// sizes the section layouts can address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "encoder/residuals.hpp"

namespace quorlib::encoder {

// The block grid of h x w cells of bh x bw blocks. Its unpadded raster is
// `original` (height, width: the metadata's four-entry original_shape) when
// given, else h * bh x w * bw; with 1 x 1 blocks and no original shape, the
// cells themselves. The block sides are at least 1; ValueError "the block
// grid is too large" when the padded raster's sides overflow.
BlockGrid tensor_block_grid(std::int64_t h, std::int64_t w, std::int64_t bh, std::int64_t bw,
                            std::optional<std::pair<std::int64_t, std::int64_t>> original);

// The slot map of flat rows (frame * cells + cell) of a pass over `cells`
// cells a frame. A row with no cell to fall in is an IndexError.
SlotMap tensor_slot_map(std::span<const std::int64_t> rows, std::int64_t cells, const BlockGrid& grid);

// The conversion of rows of `factor` slots x `bands` bands, from the
// metadata's data_range read as (lo[i], hi[i]) pairs: one pair for every
// band, or one a band. ValueError "data_range is empty" without a pair,
// "data_range has <n> [min, max] pairs for <bands> bands" for another count.
PhysicalConversion tensor_conversion(std::vector<float> lo, std::vector<float> hi, std::int64_t bands,
                                     std::int64_t factor, bool use_log);

// ValueError unless a chunk of t frames of h x w x c values fits the section
// layouts: every side in int32, a frame of at most 2^31 values, fewer than
// 2^32 - 1 frames.
void check_tensor_layout(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c);

}  // namespace quorlib::encoder
