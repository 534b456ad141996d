#include "raster/zarr_chunks.hpp"

#include <string>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::raster {
namespace {

// The item size named by a filter's type key, or `fallback` when absent.
std::int64_t filter_item(const json::Object& f, const char* key, std::int64_t fallback) {
  const json::Value* t = f.find(key);
  if (!t || !t->is_string()) return fallback;
  const std::int64_t n = dtype_item_size(t->as_string());
  return n > 0 ? n : fallback;
}

// The bytes one chunk of `a` takes once its filters encoded it, which the
// compressor gives back.
std::int64_t encoded_chunk_bytes(const ZarrArrayMeta& a, const json::Object& zarray) {
  const std::string what = "one chunk of Zarr array " + text::python_repr(a.name);
  std::int64_t count = 1;
  for (const std::int64_t c : a.chunks) count = checked_size({count, c}, what);
  std::int64_t item = dtype_item_size(a.dtype);
  std::int64_t bytes = checked_size({count, item}, what);
  const json::Value* filters = zarray.find("filters");
  if (!filters || !filters->is_array()) return bytes;
  for (const json::Value& fv : filters->as_array()) {
    if (!fv.is_object()) continue;
    const json::Object& f = fv.as_object();
    const json::Value* idv = f.find("id");
    const std::string id = idv && idv->is_string() ? idv->as_string() : "";
    if (id == "astype") {
      item = filter_item(f, "encode_dtype", item);
    } else if (id == "delta" || id == "fixedscaleoffset" || id == "quantize") {
      item = filter_item(f, "astype", filter_item(f, "dtype", item));
    } else if (id == "packbits") {
      // One flag byte, then eight values a byte.
      count = count / 8 + (count % 8 != 0 ? 1 : 0) + 1;
      item = 1;
    } else if (id == "crc32" || id == "adler32" || id == "fletcher32") {
      count = bytes + 4;
      item = 1;
    } else {
      continue;  // bitround and shuffle keep the bytes as they are
    }
    bytes = checked_size({count, item}, what);
  }
  return bytes;
}

}  // namespace

ZarrChunkCodec zarr_chunk_codec(const ZarrArrayMeta& a, const json::Object& zarray) {
  ZarrChunkCodec c;
  c.array = a.name;
  c.bound = static_cast<std::size_t>(encoded_chunk_bytes(a, zarray));
  const json::Value* comp = zarray.find("compressor");
  if (!comp || comp->is_null()) return c;
  const json::Value* id = comp->is_object() ? comp->as_object().find("id") : nullptr;
  c.compressor = id && id->is_string() ? codec::byte_codec(id->as_string()) : std::nullopt;
  const std::string what = "Zarr array " + text::python_repr(a.name);
  if (!c.compressor) throw ValueError(what + " has a compressor this reader does not decode; refusing to decode it.");
  if (*c.compressor == codec::ByteCodec::lzma) {
    const json::Value* format = comp->as_object().find("format");
    if (format && format->is_int() && format->as_int() == 3)
      throw ValueError(what + " stores raw lzma streams, which this reader does not decode; refusing to decode it.");
  }
  return c;
}

std::size_t decode_zarr_chunk(const ZarrChunkCodec& c, std::string_view key, std::span<const std::byte> stored,
                              const codec::ByteSink& sink) {
  const std::string what = "Zarr array " + text::python_repr(c.array) + " chunk " + text::python_repr(key);
  if (!c.compressor) throw ValueError(what + " is stored without a compressor");
  try {
    return codec::decode_bounded(*c.compressor, stored, c.bound, sink);
  } catch (const codec::BeyondBoundError&) {
    throw ValueError(what + " decodes to more than the " + std::to_string(c.bound) +
                     " bytes of one chunk; refusing to decode it.");
  } catch (const ValueError& e) {
    throw ValueError(what + " cannot be decoded with " + codec::byte_codec_name(*c.compressor) + ": " + e.what());
  }
}

}  // namespace quorlib::raster
