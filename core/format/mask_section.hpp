// The mask section of a chunk blob: the chunk's nodata mask as one static
// frame or one frame per time step.
//
//   u8 kind (0 static, 1 dynamic) | i32 F | i32 H | i32 W | F x (u32 L, zstd frame)
//
// Each zstd frame (level 3, content size in its header) holds the frame's
// H x W flags row by row, 8 to a byte, most significant bit first, bit 1 for
// nodata. The empty section means the chunk has no mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorlib::format {

enum class MaskKind : std::uint8_t { static_mask = 0, dynamic_mask = 1 };

// The nodata pixels of single frames that a static mask leaves unmarked
// (another frame has a value there): they read back as values.
struct StaticMaskGaps {
  std::int64_t values = 0;  // pixels of frames, each counted once per frame
  std::int64_t frames = 0;  // frames holding at least one of them
};
// The totals of each frame's count of unmarked pixels.
StaticMaskGaps static_mask_gaps(std::span<const std::int64_t> per_frame);

// The cells whose values a count covers: frames [t0, t1) and the pixels
// flagged 1 (one flag per pixel of a frame, row-major).
struct CountedCells {
  std::int64_t t0 = 0, t1 = 0;
  std::vector<std::uint8_t> pixels;
  bool counts_frame(std::int64_t i) const noexcept { return i >= t0 && i < t1; }
};

// Builds the section frame by frame from validity flags (nonzero = valid), so
// a streaming source never holds more than one frame. A static mask marks a
// pixel nodata only when it is nodata in every frame.
class MaskSectionWriter {
 public:
  // ValueError when n, h or w is negative or beyond int32.
  MaskSectionWriter(MaskKind kind, std::int64_t n, std::int64_t h, std::int64_t w);

  // The validity flags of the next frame, h x w in row-major order.
  // ValueError for a flag count other than h x w or a frame beyond n.
  void add_frame(std::span<const std::uint8_t> valid);
  // Restricts what unmarked() counts to `cells` (before the first frame);
  // ValueError for a pixel flag count other than h x w.
  void count_only(CountedCells cells);

  std::int64_t frames_added() const noexcept { return added_; }
  // Number of frames the section stores: 1 for static, n for dynamic.
  std::int64_t stored_frames() const noexcept { return kind_ == MaskKind::static_mask ? 1 : n_; }

  // The next frame of a dynamic mask, already coded by compress_frame.
  // ValueError for a static mask or a frame beyond n.
  void add_compressed_frame(std::span<const std::byte> frame);
  // One frame's validity flags as stored: nodata bits, packed and compressed.
  static std::vector<std::byte> compress_frame(std::span<const std::uint8_t> valid);

  // The section; ValueError unless all n frames were added.
  std::vector<std::byte> finish();
  // What the static mask that finish() stored leaves unmarked; nothing for a
  // dynamic mask, which marks every frame's own nodata pixels.
  const StaticMaskGaps& unmarked() const noexcept { return unmarked_; }
  // The same, frame by frame (n counts; 0 for a frame not counted).
  const std::vector<std::int64_t>& unmarked_per_frame() const noexcept { return unmarked_per_frame_; }

 private:
  void append_frame(std::span<const std::uint8_t> nodata);

  MaskKind kind_;
  std::int64_t n_, h_, w_;
  std::int64_t added_ = 0;
  std::vector<std::uint8_t> static_nodata_;  // static kind: AND over the frames
  std::vector<std::int64_t> frame_nodata_;   // static kind: each frame's counted nodata pixels
  std::optional<CountedCells> counted_;      // nothing: every cell counts
  StaticMaskGaps unmarked_;
  std::vector<std::int64_t> unmarked_per_frame_;
  std::vector<std::byte> out_;
  std::vector<std::byte> packed_;
};

// Where validity flags come from: one per pixel, or one per block of
// block_h x block_w pixels (frame, block row, block column order).
struct ValidityLayout {
  std::int64_t n = 0, h = 0, w = 0;
  std::int64_t block_h = 1, block_w = 1;  // 1 x 1: per-pixel flags
};

// The whole section from the flags of all frames. Block flags are spread over
// their block's pixels and cut at the grid edge. ValueError when the flag
// count does not fit the layout or a block size is not positive.
struct EncodedMask {
  std::vector<std::byte> section;
  StaticMaskGaps unmarked;  // MaskSectionWriter::unmarked of the section written
  std::vector<std::int64_t> unmarked_per_frame;  // and its unmarked_per_frame
};
// `counted` restricts the unmarked count (MaskSectionWriter::count_only).
EncodedMask encode_mask(std::span<const std::uint8_t> valid, const ValidityLayout& layout, MaskKind kind,
                        const std::optional<CountedCells>& counted = std::nullopt);
// The section alone.
std::vector<std::byte> encode_mask_section(std::span<const std::uint8_t> valid, const ValidityLayout& layout,
                                           MaskKind kind);

// A decoded section: kind, shape and one nodata flag (0/1) per stored pixel.
struct DecodedMask {
  MaskKind kind = MaskKind::static_mask;
  std::int64_t frames = 0, h = 0, w = 0;
  std::vector<std::uint8_t> nodata;
};

// ValueError for a malformed or truncated section (the flags of a hostile
// section cost no more memory than its frames can really expand to).
DecodedMask decode_mask_section(std::span<const std::byte> section);

// Packs flags (nonzero = 1) 8 to a byte, most significant bit first.
std::vector<std::byte> pack_bits_msb(std::span<const std::uint8_t> flags);

}  // namespace quorlib::format
