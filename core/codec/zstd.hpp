// Byte compression of the weights section: one zstd frame with its content
// size declared in the frame header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quorlib::codec {

inline constexpr int kDefaultZstdLevel = 3;

std::vector<std::byte> zstd_compress(std::span<const std::byte> data, int level = kDefaultZstdLevel);

// The most bytes zstd_compress gives for `size` bytes of data, and a bound on
// the memory its compressor takes at the levels up to kDefaultZstdLevel
// (window, hash and chain tables, sequence store).
std::size_t zstd_compress_bound(std::size_t size) noexcept;
inline constexpr std::uint64_t kZstdCompressMemory = std::uint64_t{8} << 20;

// The content size a zstd frame header declares; absent when the header is
// unreadable, records no size, or belongs to a skippable frame (which holds no
// content of ours).
std::optional<std::uint64_t> zstd_frame_content_size(std::span<const std::byte> frame);

// Where decompressed bytes go: resize(n) makes the destination exactly n bytes
// long, keeping its first bytes, and returns all of it. It is called a few
// times, with sizes that grow with the output really produced, and once at the
// end with the final size.
using ByteSink = std::function<std::span<std::byte>(std::size_t size)>;

// Decompresses exactly one zstd frame into sink. The frame must declare its
// content size; when expected_size is given the declared size must equal it,
// otherwise it must be within what the compressed bytes can possibly hold.
// The destination grows with the output really produced and never beyond the
// declared size, so a frame that lies about its size costs no more than its
// real output. ValueError for frames without a size, skippable frames, a size
// other than expected, corrupt data, output beyond the declared size or
// trailing bytes.
void zstd_decompress_into(std::span<const std::byte> frame, std::optional<std::uint64_t> expected_size,
                          const ByteSink& sink);

// zstd_decompress_into a new vector.
std::vector<std::byte> zstd_decompress(std::span<const std::byte> frame,
                                       std::optional<std::uint64_t> expected_size = std::nullopt);

}  // namespace quorlib::codec
