// The grid a chunk's stages are checked against: the frames, rows, columns
// and bands of the chunk as its dataset and model describe it.
#pragma once

#include <cstdint>
#include <string>

namespace quorlib::chunk {

struct ChunkGrid {
  std::int64_t frames = 0, height = 0, width = 0, bands = 0;
};

// "HxW", as the stages' messages print two dimensions.
inline std::string dims_text(std::int64_t a, std::int64_t b) { return std::to_string(a) + "x" + std::to_string(b); }

}  // namespace quorlib::chunk
