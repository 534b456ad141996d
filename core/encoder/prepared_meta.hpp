// The encoder metadata that training-data preparation records: the keys both
// branches (in memory and streaming) add to the encoder's metadata mapping,
// with their values and in the order they are written.
//
//   "use_log", "data_range" (per band [minimum, maximum]), "block_size"
//   [bh, bw], "pixel_norm_params" {"H": h, "W": w} of the block grid,
//   "original_shape" [T, H, W, C]; "height", "width" and "padded_shape"
//   [T, H', W', C] of the block grid when blocks are packed (the streaming
//   branch always writes them). An in-memory preparation with 1 x 1 blocks
//   after one with larger blocks drops "padded_shape" and sets "height" and
//   "width" back to the raster's.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "encoder/prepare.hpp"
#include "json/json.hpp"

namespace quorlib::encoder {

struct PreparedMetaInput {
  PrepBranch branch = PrepBranch::in_memory;
  CubeDims dims;
  BlockGrid grid;
  bool use_log = false;
  std::vector<std::array<double, 2>> channel_ranges;
  bool had_block_layout = false;  // the metadata holds "padded_shape" of an earlier preparation
};

struct PreparedMeta {
  std::vector<std::string> removed;  // keys to remove first
  json::Object entries;              // keys to set, in this order
};

PreparedMeta prepared_meta(const PreparedMetaInput& in);

}  // namespace quorlib::encoder
