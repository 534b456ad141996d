// Whole-buffer decoding of the byte codecs that stored chunks use, with a
// bound on the output. A stream's own headers may lie about (or not state)
// how far it inflates: every codec here is decoded through one interface
// that never produces, nor allocates for, more than the bound, however far
// the stream would go.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "codec/zstd.hpp"
#include "common/errors.hpp"

namespace quorlib::codec {

enum class ByteCodec { zlib, gzip, bz2, lzma, zstd, blosc, lz4 };

// The codec named by its usual id ("zlib", "gzip", "bz2", "lzma", "zstd",
// "blosc", "lz4", as Zarr's numcodecs names them), or none.
std::optional<ByteCodec> byte_codec(std::string_view id) noexcept;
const char* byte_codec_name(ByteCodec codec) noexcept;

// The stream holds more than the bound it was decoded with.
class BeyondBoundError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Decodes all of `in` with `codec` into sink (see ByteSink), producing at
// most `bound` bytes, and returns how many it produced; the sink's last call
// gives that size. The destination grows with the output really produced.
//   - zlib: one zlib stream; gzip: gzip members one after another; bz2: bzip2
//     streams one after another; lzma: xz streams (or one .lzma stream);
//     zstd: zstd frames one after another (skippable ones hold nothing);
//   - blosc: one blosc buffer; lz4: numcodecs' framing, the content size as
//     four little-endian bytes, then one LZ4 block. Their headers state the
//     content size, which must be within the bound before anything is
//     decoded.
// BeyondBoundError ("it decodes to more than <bound> bytes") when even one
// byte more would come out; ValueError for corrupt or truncated data and
// bytes after the last stream.
std::size_t decode_bounded(ByteCodec codec, std::span<const std::byte> in, std::size_t bound, const ByteSink& sink);

}  // namespace quorlib::codec
