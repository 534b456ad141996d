/*
 * Packs bytes into a single zstd frame and unpacks one again, treating the size a frame declares
 * as a claim to verify. Decompression reads that size, measures the frame's compressed length and
 * checks both before it allocates the output; then it decodes and compares the byte count. Errors
 * reported by the compression and decompression calls surface as ValueError with zstd's own
 * message.
 */
#include "utils/compression.hpp"

#include <zstd.h>

#include <string>

#include "common/errors.hpp"

namespace quorlib::utils {

namespace {
// A zstd block holds at most 128 KiB and takes at least 4 bytes compressed
// (3-byte header plus one RLE byte); a frame cannot expand beyond that ratio.
constexpr std::uint64_t kMaxExpansion = (128u * 1024u) / 4u + 1u;
constexpr std::uint64_t kSlack = 1u << 20;
}  // namespace

std::vector<std::byte> zstd_compress(std::span<const std::byte> data, int level) {
  // The bound is zstd's worst case for this input length, so one pass fits; the buffer shrinks to
  // the real length afterwards.
  std::vector<std::byte> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::optional<std::uint64_t> zstd_frame_content_size(std::span<const std::byte> frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

std::vector<std::byte> zstd_decompress(std::span<const std::byte> frame) {
  const auto declared = zstd_frame_content_size(frame);
  if (!declared) throw ValueError("not a zstd frame with a declared content size");
  const std::size_t frame_len = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_len)) throw ValueError(std::string("corrupt zstd frame: ") + ZSTD_getErrorName(frame_len));
  // ZSTD_decompress would go on to decode a second frame appended to the first, so the lengths
  // must match exactly.
  if (frame_len != frame.size())
    throw ValueError("zstd data has " + std::to_string(frame.size() - frame_len) + " trailing bytes after its frame");
  // A 100-byte frame may declare at most 100 * 32769 + 1048576 = 4325476 bytes.
  if (*declared > frame.size() * kMaxExpansion + kSlack)
    throw ValueError("zstd frame declares " + std::to_string(*declared) + " bytes, more than its " +
                     std::to_string(frame.size()) + " compressed bytes can hold");
  std::vector<std::byte> out(static_cast<std::size_t>(*declared));
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd decompression failed: ") + ZSTD_getErrorName(n));
  if (n != out.size())
    throw ValueError("zstd frame declared " + std::to_string(out.size()) + " bytes but held " + std::to_string(n));
  return out;
}

}  // namespace quorlib::utils
