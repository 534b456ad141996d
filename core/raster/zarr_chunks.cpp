/*
 * Decodes the stored chunks of a Zarr array under size limits and remembers the small parts of
 * oversized ones. zarr_chunk_codec works out how many bytes a chunk may take at each stage;
 * decode_zarr_chunk undoes the compressor, then the filters, and holds each step to its stage.
 * ZarrChunkParts stands beside that path: restore can supply a chunk that keep was given after an
 * earlier decoding. Its constructor fixes the layout, and only parts_ and kept_ change later,
 * under mutex_.
 */
#include "raster/zarr_chunks.hpp"

#include <algorithm>
#include <string>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::raster {

ZarrChunkCodec zarr_chunk_codec(const ZarrArrayMeta& a, const json::Object& zarray) {
  const std::string what = "Zarr array " + text::python_repr(a.name);
  if (!a.type) throw ValueError(what + " has a dtype of unknown size");
  ZarrChunkCodec c;
  c.array = a.name;
  c.filters = a.filters;
  const std::string chunk = "one chunk of " + what;
  std::int64_t bytes = a.type->size;
  // A 4 x 4 x 4 chunk of four-byte values gives stages[0] = 256; a filter that appends a four-byte
  // checksum would make stages[1] = 260, and the last entry becomes the bound.
  for (const std::int64_t n : a.chunks) bytes = checked_size({bytes, n}, chunk);
  std::int64_t widest = bytes;
  c.stages.push_back(static_cast<std::size_t>(bytes));
  for (const ZarrFilter& f : c.filters) {
    bytes = f.encoded_size(bytes, chunk);
    widest = std::max(widest, bytes);
    c.stages.push_back(static_cast<std::size_t>(bytes));
  }
  // The widest stage counts, not the last, since a filter may encode to fewer bytes than it takes.
  require_within_budget(widest, "decoding one chunk of " + what + " through its filters");
  c.bound = c.stages.back();
  const json::Value* comp = zarray.find("compressor");
  // An absent or null compressor leaves c.compressor empty, which unpacked takes to mean plain
  // stored bytes. An id that byte_codec does not know must therefore throw below, or its stream
  // would pass for plain bytes.
  if (!comp || comp->is_null()) return c;
  const json::Value* id = comp->is_object() ? comp->as_object().find("id") : nullptr;
  c.compressor = id && id->is_string() ? codec::byte_codec(id->as_string()) : std::nullopt;
  if (!c.compressor) throw ValueError(what + " has a compressor this reader does not decode; refusing to decode it.");
  if (*c.compressor == codec::ByteCodec::lzma) {
    const json::Value* format = comp->as_object().find("format");
    if (format && format->is_int() && format->as_int() == 3)
      throw ValueError(what + " stores raw lzma streams, which this reader does not decode; refusing to decode it.");
  }
  return c;
}

namespace {

// The chunk as its compressor gives it back (the stored bytes without
// one), at most c.bound bytes, into sink.
std::size_t unpacked(const ZarrChunkCodec& c, const std::string& what, std::span<const std::byte> stored,
                     const codec::ByteSink& sink) {
  if (!c.compressor) {
    if (stored.size() > c.bound)
      throw ValueError(what + " holds more than the " + std::to_string(c.bound) +
                       " bytes of one chunk; refusing to decode it.");
    const std::span<std::byte> out = sink(stored.size());
    std::copy(stored.begin(), stored.end(), out.begin());
    return stored.size();
  }
  try {
    return codec::decode_bounded(*c.compressor, stored, c.bound, sink);
  } catch (const codec::BeyondBoundError&) {
    throw ValueError(what + " decodes to more than the " + std::to_string(c.bound) +
                     " bytes of one chunk; refusing to decode it.");
  } catch (const ValueError& e) {
    throw ValueError(what + " cannot be decoded with " + codec::byte_codec_name(*c.compressor) + ": " + e.what());
  }
}

}  // namespace

std::size_t decode_zarr_chunk(const ZarrChunkCodec& c, std::string_view key, std::span<const std::byte> stored,
                              const codec::ByteSink& sink, const ZarrFilterDecoder& filter) {
  const std::string what = "Zarr array " + text::python_repr(c.array) + " chunk " + text::python_repr(key);
  if (c.filters.empty()) return unpacked(c, what, stored, sink);
  if (!filter || c.stages.size() != c.filters.size() + 1)
    throw RuntimeError(what + " has filters without their decoders");
  std::vector<std::byte> encoded;
  std::size_t size = unpacked(c, what, stored, [&encoded](std::size_t n) {
    encoded.resize(n);
    return std::span<std::byte>(encoded);
  });
  for (std::size_t i = c.filters.size(); i-- > 0;) {
    const ZarrFilter& f = c.filters[i];
    const std::size_t stage = c.stages[i];
    const auto beyond = [&] {
      return ValueError(what + " decodes at filter " + std::to_string(i + 1) + " (" + f.id + ") to more than the " +
                        std::to_string(stage) + " bytes of one chunk; refusing to decode it.");
    };
    const std::span<const std::byte> in(encoded.data(), size);
    // A filter is held to its stage three times: by the size its input announces, the size it asks
    // of the sink and the size it returns. With two filters, i = 1 is held to stages[1], then i =
    // 0 to stages[0].
    if (f.decoded_size(in) > static_cast<std::int64_t>(stage)) throw beyond();
    std::vector<std::byte> decoded;
    size = filter(i, in, [&](std::size_t n) {
      if (n > stage) throw beyond();
      // The first filter in encoding order is undone last and writes straight to the caller's
      // sink; the others need a second buffer, because `in` still points into encoded.
      if (i == 0) return sink(n);
      decoded.resize(n);
      return std::span<std::byte>(decoded);
    });
    if (size > stage) throw beyond();
    encoded = std::move(decoded);
  }
  return size;
}

// ------------------------------------------------------------ the parts of edge chunks

ZarrChunkParts::ZarrChunkParts(const ZarrArrayMeta& a, char order)
    : shape_(a.shape), chunks_(a.chunks), separator_(a.dimension_separator) {
  if (order != 'C' && order != 'F')
    throw ValueError("Zarr array " + text::python_repr(a.name) + " has an unknown order");
  column_major_ = order == 'F';
  chunk_bytes_ = static_cast<std::size_t>(check_chunks(a));
  item_ = a.type->size;
  std::int64_t corner = item_;
  for (std::size_t i = 0; i < shape_.size(); ++i) {
    grid_.push_back(shape_[i] / chunks_[i] + (shape_[i] % chunks_[i] != 0 ? 1 : 0));
    // The last chunk of each dimension holds the least of the array.
    const std::int64_t last = shape_[i] % chunks_[i];
    corner *= shape_[i] == 0 ? 0 : last == 0 ? chunks_[i] : last;
  }
  // The corner chunk has the smallest part, so if it does not qualify, no chunk does. A 10 x 100
  // array in chunks of 365 x 100 four-byte values has 146000 bytes per chunk and a corner part of
  // 4000; 146000 / 4 = 36500 is greater, so any_ is true.
  any_ = !shape_.empty() && corner > 0 &&
         static_cast<std::int64_t>(chunk_bytes_) / kEdgeChunkRatio > corner;
}

std::optional<std::vector<std::int64_t>> ZarrChunkParts::indices(std::string_view key) const {
  std::vector<std::int64_t> out(grid_.size());
  if (!chunk_indices(key, separator_, grid_, out)) return std::nullopt;
  return out;
}

std::vector<std::int64_t> ZarrChunkParts::extent(const std::vector<std::int64_t>& index) const {
  std::vector<std::int64_t> out(index.size());
  // index has to lie in the grid, or the difference is not positive. For shape 10 and chunks of 4,
  // index 2 has min(4, 2) = 2 values.
  for (std::size_t i = 0; i < index.size(); ++i) out[i] = std::min(chunks_[i], shape_[i] - index[i] * chunks_[i]);
  return out;
}

void ZarrChunkParts::copy_part(const std::vector<std::int64_t>& extent, std::span<const std::byte> from,
                               std::span<std::byte> to, bool into_chunk) const {
  // The dimensions from the slowest in memory to the fastest.
  std::vector<std::int64_t> dims = chunks_, part = extent;
  if (column_major_) {
    std::reverse(dims.begin(), dims.end());
    std::reverse(part.begin(), part.end());
  }
  const std::size_t n = dims.size();
  // Values adjacent along the fastest dimension are copied as one run. For dims 4 x 5 and a part
  // of 2 x 3, runs start at values 0 and 5 of the chunk and 0 and 3 of the packed part. Both
  // directions take the same walk, so restore undoes what keep packed.
  const auto run = static_cast<std::size_t>(part[n - 1] * item_);
  std::vector<std::int64_t> at(n, 0);  // the index of the run's first value, in the part
  std::size_t packed = 0;
  for (;;) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) offset = offset * dims[i] + at[i];
    const auto whole = static_cast<std::size_t>(offset * item_);
    const std::size_t source = into_chunk ? packed : whole, target = into_chunk ? whole : packed;
    std::copy_n(from.subspan(source, run).begin(), run, to.subspan(target, run).begin());
    packed += run;
    // Steps the index like an odometer, without the fastest dimension, which the run covers. An
    // index that reaches its extent returns to 0 and carries to the next slower one; d reaches 0
    // once all have wrapped, or at once with one dimension.
    std::size_t d = n - 1;
    while (d > 0 && ++at[d - 1] == part[d - 1]) at[--d] = 0;
    if (d == 0) return;
  }
}

bool ZarrChunkParts::holds(std::string_view key) const {
  if (!any_) return false;
  const auto index = indices(key);
  if (!index) return false;
  const std::lock_guard lock(mutex_);
  return parts_.count(*index) != 0;
}

bool ZarrChunkParts::restore(std::string_view key, std::span<std::byte> chunk) const {
  if (!any_) return false;
  const auto index = indices(key);
  if (!index) return false;
  // Tested before the lookup, so a buffer of another size throws even when no part of this chunk
  // is kept.
  if (chunk.size() != chunk_bytes_) throw ValueError("a chunk to restore is not one chunk's size");
  const std::lock_guard lock(mutex_);
  const auto found = parts_.find(*index);
  if (found == parts_.end()) return false;
  copy_part(extent(*index), found->second, chunk, true);
  return true;
}

void ZarrChunkParts::keep(std::string_view key, std::span<const std::byte> chunk) {
  if (!any_ || chunk.size() != chunk_bytes_) return;
  const auto index = indices(key);
  if (!index) return;
  const std::vector<std::int64_t> part = extent(*index);
  std::int64_t bytes = item_;
  for (const std::int64_t e : part) bytes *= e;  // within one chunk's bytes
  // any_ speaks only for the corner chunk, so each chunk is measured again; one that lies wholly
  // inside the array is its own part and is turned away here.
  if (bytes == 0 || static_cast<std::int64_t>(chunk_bytes_) / kEdgeChunkRatio <= bytes) return;
  const std::lock_guard lock(mutex_);
  // The test and the insertion share one lock, so two threads with the same chunk cannot count its
  // bytes twice. A part that does not fit is passed over, and a smaller one may still be kept
  // later.
  if (parts_.count(*index) != 0 || kept_ + bytes > kMaxEdgePartBytes) return;
  std::vector<std::byte> packed(static_cast<std::size_t>(bytes));
  copy_part(part, chunk, packed, false);
  parts_.emplace(*index, std::move(packed));
  kept_ += bytes;
}

std::int64_t ZarrChunkParts::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_;
}

}  // namespace quorlib::raster
