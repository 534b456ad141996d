// The chunks of a Zarr (version 2) array as stored bytes: its compressor is
// run by the core with a bound of what one declared chunk holds, so that a
// chunk whose stream inflates far beyond the array's declared chunk shape
// costs no more memory than one chunk. Every reader of a store's chunks
// decodes them here (decode_zarr_chunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/bounded.hpp"
#include "json/json.hpp"
#include "raster/zarr_store.hpp"

namespace quorlib::raster {

struct ZarrChunkCodec {
  std::string array;                           // the array's name, for messages
  std::optional<codec::ByteCodec> compressor;  // none: chunks are stored as they are
  // The bytes the compressor may produce for one chunk: the declared chunk
  // in the array's dtype, as its filters encode it (an astype filter to a
  // wider type, packed bits, a checksum's four bytes).
  std::size_t bound = 0;
};

// How the chunks of `a` (which passed check_decodable and check_chunks) are
// decoded, from its ".zarray" document. ValueError for an lzma compressor
// of raw streams (format 3), which this reader does not decode.
ZarrChunkCodec zarr_chunk_codec(const ZarrArrayMeta& a, const json::Object& zarray);

// Decodes the stored bytes of the array's chunk `key` ("0.0.0") with its
// compressor into sink (see codec::ByteSink) and returns the decoded size.
// ValueError naming the array and the chunk when the stream holds even one
// byte more than the bound ("Zarr array 't2m' chunk '0.0.0' decodes to more
// than the 256 bytes of one chunk; refusing to decode it.") or is corrupt.
// Only for an array with a compressor.
std::size_t decode_zarr_chunk(const ZarrChunkCodec& c, std::string_view key, std::span<const std::byte> stored,
                              const codec::ByteSink& sink);

}  // namespace quorlib::raster
