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
  for (const std::int64_t n : a.chunks) bytes = checked_size({bytes, n}, chunk);
  std::int64_t widest = bytes;
  c.stages.push_back(static_cast<std::size_t>(bytes));
  for (const ZarrFilter& f : c.filters) {
    bytes = f.encoded_size(bytes, chunk);
    widest = std::max(widest, bytes);
    c.stages.push_back(static_cast<std::size_t>(bytes));
  }
  require_within_budget(widest, "decoding one chunk of " + what + " through its filters");
  c.bound = c.stages.back();
  const json::Value* comp = zarray.find("compressor");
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
    if (f.decoded_size(in) > static_cast<std::int64_t>(stage)) throw beyond();
    std::vector<std::byte> decoded;
    size = filter(i, in, [&](std::size_t n) {
      if (n > stage) throw beyond();
      if (i == 0) return sink(n);
      decoded.resize(n);
      return std::span<std::byte>(decoded);
    });
    if (size > stage) throw beyond();
    encoded = std::move(decoded);
  }
  return size;
}

}  // namespace quorlib::raster
