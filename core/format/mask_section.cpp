/*
 * Turns per-pixel or per-block validity flags into a compressed section of nodata bits, and reads
 * such a section back. encode_mask checks the flag count, widens block flags to pixels and feeds a
 * MaskSectionWriter, whose constructor has already put the 13-byte header into out_. A static mask
 * folds its frames into one that finish writes, while dynamic frames are compressed in parallel
 * and appended in order. Any count restriction must come before the first frame, and the unmarked
 * counts are ready only after finish.
 */
#include "format/mask_section.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "codec/zstd.hpp"
#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::format {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFFu));
}

std::uint32_t get_u32(std::span<const std::byte> p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(p[at + i]) << (8 * i);
  return v;
}

// The header stores these as signed 32-bit integers. The limit also keeps h * w below 2^62, so
// that product fits in 64 bits.
void check_dim(std::int64_t v, const char* what) {
  if (v < 0 || v > kInt32Max) throw ValueError(std::string("mask ") + what + " out of range: " + std::to_string(v));
}

}  // namespace

// The bytes start at zero, so unused low bits of the last byte stay 0. Nine flags with the first
// and last set give two bytes, 0x80 0x80.
std::vector<std::byte> pack_bits_msb(std::span<const std::uint8_t> flags) {
  std::vector<std::byte> out((flags.size() + 7) / 8);
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out[i / 8] |= static_cast<std::byte>(0x80u >> (i % 8));
  return out;
}

MaskSectionWriter::MaskSectionWriter(MaskKind kind, std::int64_t n, std::int64_t h, std::int64_t w)
    : kind_(kind), n_(n), h_(h), w_(w) {
  check_dim(n, "frame count");
  check_dim(h, "height");
  check_dim(w, "width");
  out_.push_back(static_cast<std::byte>(kind));
  put_u32(out_, static_cast<std::uint32_t>(stored_frames()));
  put_u32(out_, static_cast<std::uint32_t>(h));
  put_u32(out_, static_cast<std::uint32_t>(w));
}

// Takes flags already inverted to nodata and leaves added_ alone, since finish uses it for the one
// stored frame of a static mask, not for an input frame.
void MaskSectionWriter::append_frame(std::span<const std::uint8_t> nodata) {
  packed_ = pack_bits_msb(nodata);
  const auto frame = codec::zstd_compress(packed_, codec::kDefaultZstdLevel);
  put_u32(out_, static_cast<std::uint32_t>(frame.size()));
  out_.insert(out_.end(), frame.begin(), frame.end());
}

// Touches no member, so encode_mask can run it on several threads at once.
std::vector<std::byte> MaskSectionWriter::compress_frame(std::span<const std::uint8_t> valid) {
  std::vector<std::uint8_t> nodata(valid.size());
  std::transform(valid.begin(), valid.end(), nodata.begin(), [](std::uint8_t v) { return std::uint8_t(v == 0); });
  return codec::zstd_compress(pack_bits_msb(nodata), codec::kDefaultZstdLevel);
}

// The checks run before added_ or out_ changes, so a refused frame leaves the writer as it was.
// The frame's content is not examined.
void MaskSectionWriter::add_compressed_frame(std::span<const std::byte> frame) {
  if (kind_ != MaskKind::dynamic_mask) throw ValueError("only a dynamic mask takes coded frames");
  if (added_ >= n_) throw ValueError("mask receives more than its " + std::to_string(n_) + " frames");
  if (frame.size() > std::numeric_limits<std::uint32_t>::max()) throw ValueError("mask frame is too long");
  ++added_;
  put_u32(out_, static_cast<std::uint32_t>(frame.size()));
  out_.insert(out_.end(), frame.begin(), frame.end());
}

void MaskSectionWriter::add_frame(std::span<const std::uint8_t> valid) {
  const auto pixels = static_cast<std::size_t>(h_ * w_);
  if (valid.size() != pixels)
    throw ValueError("mask frame has " + std::to_string(valid.size()) + " flags, expected " + std::to_string(pixels));
  if (kind_ == MaskKind::dynamic_mask) {
    add_compressed_frame(compress_frame(valid));
    return;
  }
  if (added_ >= n_) throw ValueError("mask receives more than its " + std::to_string(n_) + " frames");
  ++added_;
  // Sized by the first frame really delivered, not by the declared shape.
  if (static_nodata_.empty()) static_nodata_.assign(pixels, 1);
  const bool counted_frame = !counted_ || counted_->counts_frame(added_ - 1);
  std::int64_t nodata = 0;
  // static_nodata_ starts as all ones, the neutral value for AND. With validity frames 1 0 0 and 0
  // 0 1 it goes from 1 1 1 to 0 1 1 to 0 1 0, and each frame counts two nodata pixels. A
  // restriction changes only the counts; the AND covers every pixel.
  for (std::size_t i = 0; i < pixels; ++i) {
    const bool gap = valid[i] == 0;
    if (counted_frame && (!counted_ || counted_->pixels[i] != 0)) nodata += gap ? 1 : 0;
    static_nodata_[i] &= static_cast<std::uint8_t>(gap);
  }
  // The -1 sets a frame outside the counted range apart from a counted frame with no nodata.
  frame_nodata_.push_back(counted_frame ? nodata : -1);
}

// add_frame counts as it goes, so a later restriction would leave earlier frames counted by
// another rule. The size check keeps the pixel lookups in add_frame and finish within range.
void MaskSectionWriter::count_only(CountedCells cells) {
  if (added_ > 0) throw ValueError("mask counts are restricted before its first frame");
  if (static_cast<std::int64_t>(cells.pixels.size()) != h_ * w_)
    throw ValueError("counted cells have " + std::to_string(cells.pixels.size()) + " pixel flags, expected " +
                     std::to_string(h_ * w_));
  counted_ = std::move(cells);
}

StaticMaskGaps static_mask_gaps(std::span<const std::int64_t> per_frame) {
  StaticMaskGaps gaps;
  for (const std::int64_t values : per_frame)
    if (values > 0) {
      gaps.values += values;
      ++gaps.frames;
    }
  return gaps;
}

std::vector<std::byte> MaskSectionWriter::finish() {
  if (added_ != n_)
    throw ValueError("mask has " + std::to_string(added_) + " of its " + std::to_string(n_) + " frames");
  // A static mask over no frames marks nothing as nodata (no frame says so).
  if (kind_ == MaskKind::static_mask) {
    // No frame was added, so the buffer is still empty and must be filled to h * w for the packed
    // size to match the header.
    if (n_ == 0) static_nodata_.assign(static_cast<std::size_t>(h_ * w_), 0);
    append_frame(static_nodata_);
    // Every frame's nodata pixels hold the static ones; the rest stay unmarked.
    std::int64_t marked = 0;
    // Uses the same pixel filter as add_frame; otherwise the subtraction below could go negative.
    // For validity frames 1 0 0 and 0 0 1, marked is 1 and each frame has 2 - 1 = 1 unmarked
    // pixel.
    for (std::size_t i = 0; i < static_nodata_.size(); ++i)
      marked += static_nodata_[i] != 0 && (!counted_ || counted_->pixels[i] != 0) ? 1 : 0;
    unmarked_per_frame_.clear();
    for (const std::int64_t nodata : frame_nodata_)
      unmarked_per_frame_.push_back(nodata < 0 ? 0 : nodata - marked);
    unmarked_ = static_mask_gaps(unmarked_per_frame_);
  } else {
    unmarked_per_frame_.assign(static_cast<std::size_t>(n_), 0);
  }
  // Hands over the buffer, so finish is for one call per writer; the unmarked counts stay
  // readable.
  return std::move(out_);
}

std::vector<std::byte> encode_mask_section(std::span<const std::uint8_t> valid, const ValidityLayout& layout,
                                           MaskKind kind) {
  return encode_mask(valid, layout, kind).section;
}

EncodedMask encode_mask(std::span<const std::uint8_t> valid, const ValidityLayout& layout, MaskKind kind,
                        const std::optional<CountedCells>& counted) {
  // Plain copies (not a structured binding): the frame coders below capture them.
  const std::int64_t n = layout.n, h = layout.h, w = layout.w, bh = layout.block_h, bw = layout.block_w;
  if (bh < 1 || bw < 1) throw ValueError("mask block size must be positive");
  check_dim(n, "frame count");
  check_dim(h, "height");
  check_dim(w, "width");
  // Rounds up so that a partial block at the edge has its own flag: height 5 with blocks of 2
  // gives 3 rows.
  const std::int64_t hb = (h + bh - 1) / bh;
  const std::int64_t wb = (w + bw - 1) / bw;
  const bool blocks = bh != 1 || bw != 1;
  const std::int64_t per_frame = blocks ? hb * wb : h * w;  // each factor below 2^31
  const auto expected = checked_mul(n, per_frame);
  if (!expected || static_cast<std::int64_t>(valid.size()) != *expected)
    throw ValueError("cannot view " + std::to_string(valid.size()) + " validity flags as (" + std::to_string(n) +
                     ", " + std::to_string(blocks ? hb : h) + ", " + std::to_string(blocks ? wb : w) + ")");
  MaskSectionWriter writer(kind, n, h, w);
  // The flags of frame t at pixel resolution, into `frame` when blocks widen.
  const auto pixel_flags = [&](std::int64_t t, std::vector<std::uint8_t>& frame) {
    const auto flags = valid.subspan(static_cast<std::size_t>(t * per_frame), static_cast<std::size_t>(per_frame));
    if (!blocks) return flags;
    frame.resize(static_cast<std::size_t>(h * w));
    // Integer division finds the block: on a 5 x 5 grid with 2 x 2 blocks wb is 3, so pixel y = 4,
    // x = 3 reads flag 2 * 3 + 1 = 7.
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x)
        frame[static_cast<std::size_t>(y * w + x)] = flags[static_cast<std::size_t>((y / bh) * wb + x / bw)];
    return std::span<const std::uint8_t>(frame);
  };
  if (kind == MaskKind::static_mask) {
    if (counted) writer.count_only(*counted);
    std::vector<std::uint8_t> frame;
    for (std::int64_t t = 0; t < n; ++t) writer.add_frame(pixel_flags(t, frame));
    EncodedMask out{writer.finish(), {}, {}};
    out.unmarked = writer.unmarked();
    out.unmarked_per_frame = writer.unmarked_per_frame();
    return out;
  }
  // Dynamic: frames are coded in parallel, a group at a time, and appended in
  // frame order, so the bytes do not depend on the number of threads.
  const int threads = threads::pool_threads();
  // Bounds the coded frames held at once: 8 threads give groups of 32, so 70 frames run as 32, 32
  // and 6.
  const std::int64_t group = std::max<std::int64_t>(1, 4 * static_cast<std::int64_t>(threads));
  std::vector<std::vector<std::byte>> coded;
  for (std::int64_t first = 0; first < n; first += group) {
    const auto count = static_cast<int>(std::min(group, n - first));
    coded.assign(static_cast<std::size_t>(count), {});
    // Each job writes its own slot of coded and has its own frame buffer, so no lock is needed.
    threads::parallel_for(count, threads, [&](int job, int) {
      std::vector<std::uint8_t> frame;
      coded[static_cast<std::size_t>(job)] = MaskSectionWriter::compress_frame(pixel_flags(first + job, frame));
    });
    for (const auto& c : coded) writer.add_compressed_frame(c);
  }
  EncodedMask out{writer.finish(), {}, {}};
  out.unmarked_per_frame = writer.unmarked_per_frame();
  return out;
}

DecodedMask decode_mask_section(std::span<const std::byte> section) {
  // One kind byte and three 4-byte fields make 13. The empty section that stands for no mask also
  // throws here, so callers must handle it first.
  if (section.size() < 13) throw ValueError("mask section is truncated");
  DecodedMask m;
  const auto kind = std::to_integer<std::uint8_t>(section[0]);
  if (kind > 1) throw ValueError("unknown mask kind " + std::to_string(kind));
  m.kind = static_cast<MaskKind>(kind);
  const auto frames = static_cast<std::int32_t>(get_u32(section, 1));
  const auto h = static_cast<std::int32_t>(get_u32(section, 5));
  const auto w = static_cast<std::int32_t>(get_u32(section, 9));
  // A stored value above 2^31 - 1 turns negative in the casts above and is refused here.
  if (frames < 0 || h < 0 || w < 0) throw ValueError("mask section has a negative shape");
  m.frames = frames;
  m.h = h;
  m.w = w;
  const auto pixels = static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(w);
  const std::uint64_t packed_size = (pixels + 7) / 8;
  std::size_t at = 13;
  for (std::int64_t f = 0; f < m.frames; ++f) {
    // The offset never passes section.size(), so the subtractions here and below cannot wrap.
    if (section.size() - at < 4) throw ValueError("mask section is truncated");
    const std::uint32_t len = get_u32(section, at);
    at += 4;
    if (section.size() - at < len) throw ValueError("mask section is truncated");
    const auto packed = codec::zstd_decompress(section.subspan(at, len), packed_size);
    at += len;
    // Bits run on across row ends without padding. Pixel 10 sits in byte 1 and is shifted right by
    // 7 - 2 = 5.
    for (std::uint64_t i = 0; i < pixels; ++i)
      m.nodata.push_back(static_cast<std::uint8_t>((std::to_integer<unsigned>(packed[i / 8]) >> (7 - i % 8)) & 1u));
  }
  if (at != section.size()) throw ValueError("mask section has trailing bytes");
  return m;
}

}  // namespace quorlib::format
