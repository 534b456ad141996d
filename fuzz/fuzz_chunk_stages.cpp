// libFuzzer target: the stages of a chunk read from untrusted sections. Byte
// 0 picks the stage (weights, mask, outlier track; its value mod 3), the
// header's variant (bits 2 and 3) and, for the outlier track, the frames read
// (bits 4-7: 0 every frame, k the frames k - 1 and the last, modulo the
// frames), bytes 1-4 the chunk's frames, rows, columns and bands (1..16,
// 1..64, 1..64, 1..8), the rest is the section. Only the core's own errors
// may escape; a stage that reads must answer within the grid, and a track of
// some frames must hold those frames alone, as a read of every frame decodes
// them.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
        const int pick = data[0] >> 4;
        const std::vector<std::int64_t> frames =
            pick == 0 ? ch::every_frame(grid)
                      : std::vector<std::int64_t>{(pick - 1) % grid.frames, grid.frames - 1};
        const ch::StoredOutliers stored(section, header, grid);
        const ch::OutlierTrack track = stored.read(frames);
        if (track.frame(grid.frames - 1) == nullptr) __builtin_trap();
        (void)track.correction(grid.frames - 1, grid.height - 1, grid.width - 1, grid.bands - 1);
        if (pick != 0) {
          for (std::int64_t t = 0; t < grid.frames; ++t)
            if ((track.frame(t) != nullptr) != (std::find(frames.begin(), frames.end(), t) != frames.end()))
              __builtin_trap();
          // Where every frame decodes, the frames read alone are decoded alike.
          ch::OutlierTrack whole;
          try {
            whole = stored.read(ch::every_frame(grid));
          } catch (const quorlib::Error&) {
            break;
          }
          // (Bit for bit: a hostile frame scale may make values NaN.)
          const auto same_bits = [](float a, float b) {
            return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
          };
          for (const std::int64_t t : frames) {
            const ch::FrameOutliers &part = *track.frame(t), &full = *whole.frame(t);
            if (part.positions != full.positions ||
                !std::equal(part.values.begin(), part.values.end(), full.values.begin(), full.values.end(), same_bits))
              __builtin_trap();
          }
        }
        break;
      }
    }
  } catch (const quorlib::Error&) {
  }
  return 0;
}
