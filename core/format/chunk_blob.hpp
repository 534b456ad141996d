// The byte layout of one chunk blob: the chunk metadata as JSON text, then the
// weights, mask and (when the metadata says so) residual sections, each part
// preceded by its length as an unsigned 32-bit little-endian integer. There is
// no magic number, version or padding, and nothing follows the last section.
//
// Blobs come from containers that may be hostile: splitting checks every
// length against the bytes really present before it looks at them, and hands
// back views into the input, never copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace quorlib::format {

// The largest metadata text or section a length field can describe.
inline constexpr std::uint64_t kMaxChunkPartSize = 0xFFFFFFFFu;
// Width of one length field.
inline constexpr std::size_t kChunkLengthFieldSize = 4;

// Length fields: unsigned 32-bit little-endian.
void store_u32le(std::uint32_t value, std::span<std::byte, 4> out) noexcept;
std::uint32_t load_u32le(std::span<const std::byte, 4> in) noexcept;

// A length field packed, unpacked and unpacked at an offset, with the
// checks and messages of a Python struct of format "<I". pack takes the
// value, none for a negative one or one beyond 64 bits: ValueError outside
// 0 .. 4294967295. unpack wants exactly 4 bytes; unpack_from 4 bytes at
// offset, a negative offset counting from the end.
std::array<std::byte, 4> pack_length_field(std::optional<std::uint64_t> value);
std::uint32_t unpack_length_field(std::span<const std::byte> buffer);
std::uint32_t unpack_length_field_from(std::span<const std::byte> buffer, std::int64_t offset);

// ------------------------------------------------------------------ joining

struct ChunkBlobParts {
  std::string_view meta_json;           // UTF-8 JSON text of the chunk metadata
  std::span<const std::byte> weights;
  std::span<const std::byte> mask;
  std::span<const std::byte> residual;  // written only when with_residual is set
  bool with_residual = false;           // the metadata's "has_residuals" truth value
};

// Size of the joined blob. Throws ValueError when the metadata or a section
// does not fit its length field.
std::size_t chunk_blob_size(const ChunkBlobParts& parts);
// Writes the blob into out, whose size must be chunk_blob_size(parts)
// (ValueError otherwise). For callers that own the destination buffer.
void join_chunk_blob_into(const ChunkBlobParts& parts, std::span<std::byte> out);
std::vector<std::byte> join_chunk_blob(const ChunkBlobParts& parts);

// ---------------------------------------------------------------- splitting
//
// Splitting happens in two steps so that a caller can turn the metadata into
// its own records, and fail on it, before any section length is read:
//   1. split_chunk_head: the metadata length and text, parsed as JSON;
//   2. split_chunk_sections: the sections from the end of the head on.
// split_chunk_blob runs both, taking the residual flag from the metadata.
//
// A read of k bytes at offset o in a blob of n bytes with o + k > n throws
// ValueError("chunk blob truncated reading <label>: need <k> bytes at offset
// <o>, but blob is <n> bytes"), with the labels chunk_meta_len,
// chunk_meta_json, weights_len, weights_bytes, mask_len, mask_bytes,
// residual_len and residual_bytes.

struct ChunkBlobHead {
  std::string_view meta_json;  // the metadata bytes, a view into the blob
  json::Value meta;            // meta_json parsed
  std::size_t end = 0;         // offset of the first byte after the metadata
};

struct ChunkBlobSections {
  std::span<const std::byte> weights;   // views into the blob
  std::span<const std::byte> mask;
  std::span<const std::byte> residual;  // empty when the blob has no residual section
};

struct SplitChunkBlob {
  ChunkBlobHead head;
  ChunkBlobSections sections;
};

// Step 1. The JSON reader's ValueError passes through for text that is not
// valid UTF-8 JSON.
ChunkBlobHead split_chunk_head(std::span<const std::byte> blob);

// Step 2, reading from offset (the head's end). Bytes after the last declared
// section throw ValueError("chunk blob has <m> trailing bytes after declared
// sections").
ChunkBlobSections split_chunk_sections(std::span<const std::byte> blob, std::size_t offset, bool with_residual);

// The truth value of the metadata's "has_residuals", false when it is missing.
// Throws TypeError when the metadata is not a JSON object.
bool chunk_meta_has_residuals(const json::Value& meta);

// Both steps; the metadata must be a JSON object (TypeError otherwise).
SplitChunkBlob split_chunk_blob(std::span<const std::byte> blob);

}  // namespace quorlib::format
