// Entry names and constants of the .qrva container layout.
#pragma once

#include <array>
#include <string_view>

namespace quorlib::format {

// Dataset metadata and chunk index, both required at the archive's top level.
inline constexpr std::string_view kMetaFilename = "meta.json";
inline constexpr std::string_view kManifestFilename = "manifest.json";

// Chunk blobs live under this folder (no trailing "/") and end in this suffix.
inline constexpr std::string_view kChunkDir = "chunks";
inline constexpr std::string_view kChunkSuffix = ".qrvac";

// The ZIP local-file-header signature: the first four bytes of every container.
inline constexpr std::string_view kZipMagic{"PK\x03\x04", 4};

// Known sidecar entries. A member ending in "/" names a sidecar folder.
inline constexpr std::array<std::string_view, 2> kReservedSidecars = {"overview.tif", "metrics.json"};

}  // namespace quorlib::format
