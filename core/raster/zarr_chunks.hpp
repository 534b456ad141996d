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
#include <map>
#include <mutex>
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

// The parts inside their array of the chunks that are much larger than
// them, kept once decoded so that a later read of such a chunk does not
// decode it again: a store cut from a longer one keeps its chunks (a year of
// days over 10 of them, 24 hours over one, a global frame over a small
// window), and each read of it would otherwise decode the whole chunk for
// its small part. A chunk is kept when its decoded bytes exceed
// kEdgeChunkRatio times its part, as long as the parts kept together stay
// within kMaxEdgePartBytes (each chunk's part is kept once, so they never
// exceed the array's own bytes either). Every member may be called from any
// thread.
class ZarrChunkParts {
 public:
  static constexpr std::int64_t kEdgeChunkRatio = 4;
  static constexpr std::int64_t kMaxEdgePartBytes = std::int64_t{64} << 20;

  // The chunks of `a` (which passed check_chunks), laid out in `order` ('C'
  // row-major, 'F' column-major, as the ".zarray" document says).
  // ValueError for another order.
  ZarrChunkParts(const ZarrArrayMeta& a, char order);

  // Some chunk of the array is much larger than its part (an edge chunk).
  bool any() const noexcept { return any_; }
  // The bytes of one decoded chunk.
  std::size_t chunk_bytes() const noexcept { return chunk_bytes_; }
  // The part of chunk `key` (its key in the array: "0.0.0", or "0/0/0"
  // under the "/" separator) is kept.
  bool holds(std::string_view key) const;
  // Writes the kept part of chunk `key` into `chunk` (chunk_bytes() bytes
  // that the caller zeroed: outside the array a chunk holds zeros); false,
  // leaving `chunk` alone, when no part of it is kept. ValueError for a
  // chunk of another size.
  bool restore(std::string_view key, std::span<std::byte> chunk) const;
  // Keeps the part inside the array of the decoded chunk `key` when the
  // chunk is much larger than it and the parts kept stay within their
  // bound; a key outside the chunk grid or a chunk of another size is left
  // alone.
  void keep(std::string_view key, std::span<const std::byte> chunk);
  // The bytes of the parts kept.
  std::int64_t kept_bytes() const;

 private:
  // The chunk indices of `key`, none for a key outside the chunk grid.
  std::optional<std::vector<std::int64_t>> indices(std::string_view key) const;
  // The extent inside the array of chunk `index`, per dimension.
  std::vector<std::int64_t> extent(const std::vector<std::int64_t>& index) const;
  // Copies between a whole chunk and its part of `extent`, packed.
  void copy_part(const std::vector<std::int64_t>& extent, std::span<const std::byte> from, std::span<std::byte> to,
                 bool into_chunk) const;

  std::vector<std::int64_t> shape_, chunks_, grid_;
  std::int64_t item_ = 1;
  bool column_major_ = false;
  char separator_ = '.';
  std::size_t chunk_bytes_ = 0;
  bool any_ = false;
  mutable std::mutex mutex_;
  std::map<std::vector<std::int64_t>, std::vector<std::byte>> parts_;
  std::int64_t kept_ = 0;
};

}  // namespace quorlib::raster
