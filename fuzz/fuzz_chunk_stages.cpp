// libFuzzer target: the stages of a chunk read from untrusted sections. Byte
// 0 picks the stage (weights, mask, outlier track; its value mod 3) and the
// header's variant (bits 2 and 3), bytes 1-4 the chunk's frames, rows,
// columns and bands (1..16, 1..64, 1..64, 1..8), the rest is the section.
// Only the core's own errors may escape; a stage that reads must answer
// within the grid.
#include <cstddef>
#include <cstdint>
#include <span>

#include "chunk/stages.hpp"
#include "common/errors.hpp"

namespace ch = quorlib::chunk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const ch::ChunkGrid grid{1 + data[1] % 16, 1 + data[2] % 64, 1 + data[3] % 64, 1 + data[4] % 8};
  const int variant = (data[0] >> 2) & 3;
  const std::span<const std::byte> section(reinterpret_cast<const std::byte*>(data + 5), size - 5);
  try {
    switch (data[0] % 3) {
      case 0: {
        quorlib::document::QuantInfo header;
        const char* modes[] = {"float16", "int8", "int16", "float16"};
        header.mode = modes[variant];
        if (variant != 0) header.scale = 127.0;
        const auto weights = ch::read_weights(section, header, static_cast<std::size_t>(grid.height * grid.width));
        if (weights.size() != static_cast<std::size_t>(grid.height * grid.width)) __builtin_trap();
        break;
      }
      case 1: {
        const ch::ChunkMask mask = ch::read_mask(section, grid);
        if (!mask.empty()) (void)mask.masked(grid.frames - 1, grid.height - 1, grid.width - 1);
        break;
      }
      default: {
        quorlib::residual::ResidualInfo header;
        header.dtype = (variant & 1) ? "int8" : "int16";
        if (variant & 2) {
          header.value_mode = "native";
          header.band_scales = std::vector<double>{0.5};
        }
        const ch::OutlierTrack track = ch::read_outliers(section, header, grid);
        (void)track.correction(grid.frames - 1, grid.height - 1, grid.width - 1, grid.bands - 1);
        break;
      }
    }
  } catch (const quorlib::Error&) {
  }
  return 0;
}
