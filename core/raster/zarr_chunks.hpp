// The chunks of a Zarr (version 2) array as stored bytes: its compressor is
// run by the core with a bound of what one declared chunk holds, and each of
// its filters is held to the bytes its declared types give one chunk before
// it runs, so that a chunk whose stream or filters inflate far beyond the
// array's declared chunk shape costs no more memory than a few chunks.
// Every reader of a store's chunks decodes them here (decode_zarr_chunk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bounded.hpp"
#include "json/json.hpp"
#include "raster/zarr_store.hpp"

namespace quorlib::raster {

struct ZarrChunkCodec {
  std::string array;                           // the array's name, for messages
  std::optional<codec::ByteCodec> compressor;  // none: chunks are stored as they are
  std::vector<ZarrFilter> filters;             // in encoding order (ZarrArrayMeta::filters)
  // The bytes one declared chunk takes before each filter encodes it:
  // stages[0] in the array's dtype, stages[i] as filter i takes it, and
  // stages[filters.size()] once all of them encoded it.
  std::vector<std::size_t> stages;
  // The bytes the compressor may produce (or a chunk stored without one may
  // hold) for one chunk: the declared chunk as its filters encode it (an
  // astype filter to a wider type, packed bits, a checksum's four bytes).
  std::size_t bound = 0;
};

// How the chunks of `a` (which passed check_decodable and check_chunks) are
// decoded, from its ".zarray" document. ValueError for an lzma compressor
// of raw streams (format 3), which this reader does not decode, and when a
// stage of one chunk does not fit the memory budget.
ZarrChunkCodec zarr_chunk_codec(const ZarrArrayMeta& a, const json::Object& zarray);

// Decodes filter `index` of a chain (ZarrChunkCodec::filters) from its
// encoded bytes into sink and returns the decoded size: the reader's own
// decoder of that filter.
using ZarrFilterDecoder =
    std::function<std::size_t(std::size_t index, std::span<const std::byte> encoded, const codec::ByteSink& sink)>;

// Decodes the stored bytes of the array's chunk `key` ("0.0.0") into sink
// (see codec::ByteSink) and returns the decoded size: its compressor's
// stream (or the stored bytes), then its filters from the last to the first
// through `filter`. ValueError naming the array and the chunk when the
// stream or the stored bytes hold even one byte more than the bound ("Zarr
// array 't2m' chunk '0.0.0' decodes to more than the 256 bytes of one chunk;
// refusing to decode it.") or are corrupt; and naming the filter, before it
// runs, when what it would decode to exceeds the bytes of its stage ("...
// decodes at filter 2 (packbits) to more than the 64 bytes of one chunk;
// ..."), or when it gives more. `filter` may be empty for an array without
// filters.
std::size_t decode_zarr_chunk(const ZarrChunkCodec& c, std::string_view key, std::span<const std::byte> stored,
                              const codec::ByteSink& sink, const ZarrFilterDecoder& filter = {});

}  // namespace quorlib::raster
