// Byte compression of the weights section: one zstd frame with its content
// size declared in the frame header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorlib::utils {

inline constexpr int kDefaultZstdLevel = 3;

std::vector<std::byte> zstd_compress(std::span<const std::byte> data, int level = kDefaultZstdLevel);

// The content size a zstd frame header declares; absent when the header is
// unreadable or records no size.
std::optional<std::uint64_t> zstd_frame_content_size(std::span<const std::byte> frame);

// Decompresses exactly one zstd frame. The declared content size is checked
// against what the compressed bytes can possibly hold before anything is
// allocated, and output beyond the declared size is refused. ValueError for
// frames without a size, corrupt data or trailing bytes.
std::vector<std::byte> zstd_decompress(std::span<const std::byte> frame);

}  // namespace quorlib::utils
