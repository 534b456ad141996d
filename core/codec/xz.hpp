// xz streams (LZMA2 with a CRC-64 check), as the residual section stores its
// outlier values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlib::codec {

inline constexpr std::uint32_t kDefaultXzPreset = 6;

// One complete xz stream of data at the given preset, checked with CRC-64.
std::vector<std::byte> xz_compress(std::span<const std::byte> data, std::uint32_t preset = kDefaultXzPreset);

// The most bytes xz_compress gives for `size` bytes of data, and the memory
// its coder takes at `preset`.
std::size_t xz_compress_bound(std::size_t size) noexcept;
std::uint64_t xz_compress_memory(std::uint32_t preset = kDefaultXzPreset) noexcept;

// Decompresses one xz stream whose content must be exactly expected_size bytes
// long; the output never grows beyond that. ValueError for corrupt or
// truncated data, content of another size, or bytes after the stream.
std::vector<std::byte> xz_decompress(std::span<const std::byte> stream, std::size_t expected_size);

}  // namespace quorlib::codec
