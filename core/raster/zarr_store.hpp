// What a Zarr (version 2) store holds, from its consolidated metadata
// document, checked before any array of it is opened: a store may come from
// anywhere, and decoding an object array or a non-numeric codec can run code
// named by the store. Every array that a reader decodes is checked first
// (ZarrArrayMeta::check_decodable); arrays it leaves alone may hold
// anything.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace quorlib::raster {

struct ZarrArrayMeta {
  std::string name;                  // path in the store ("time", "group/var")
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> chunks;  // as declared (checked by check_chunks)
  std::string dtype;                 // numpy type string ("<f4", "<M8[ns]", ...)
  // The ".zarray" fill value when it is a number (its texts "NaN",
  // "Infinity" and "-Infinity" included; true and false as 1 and 0).
  std::optional<double> fill_value;
  std::vector<std::string> dims;     // the "_ARRAY_DIMENSIONS" attribute, when present
  json::Object attrs;                // the array's attributes

  // Why the array must not be decoded ("" when it may): an object,
  // structured or non-numeric dtype, a codec outside the numeric ones, or a
  // filter that decodes to such a dtype.
  std::string refusal;

  bool root_level() const noexcept { return name.find('/') == std::string::npos; }
  // ValueError with the refusal, if any.
  void check_decodable() const;
};

// Bytes per element of a numpy type string ("<f4" -> 4, "<U3" -> 12,
// "<M8[ns]" -> 8), or 0 when unreadable.
std::int64_t dtype_item_size(std::string_view dtype) noexcept;

// A chunk smaller than this is never refused for being larger than its
// array: small arrays commonly sit in one padded chunk.
inline constexpr std::int64_t kSmallChunkBytes = std::int64_t{16} << 20;

// Checks what decoding one chunk of `a` costs before any is read: every
// chunk size must be positive and there must be one per dimension
// (ValueError otherwise); a decoded chunk must fit the memory budget; and a
// chunk over kSmallChunkBytes must not exceed the array itself in any
// dimension by more than one chunk's worth of padding, since reading even one
// small frame would decode all of it. Returns the bytes of one decoded
// chunk.
std::int64_t check_chunks(const ZarrArrayMeta& a);

// The numpy kind letter of a type string ('f' for "<f4"), or 0 for a
// structured or unreadable type.
char dtype_kind(std::string_view dtype) noexcept;

class ZarrStoreMeta {
 public:
  // `metadata` is the "metadata" mapping of a consolidated document: entry
  // keys (".zgroup", "time/.zarray", "time/.zattrs", ...) to documents.
  // Every array's dtype and codecs are looked at, and what would make it
  // unsafe to decode is kept as its refusal: an object or structured dtype,
  // a compressor or filter outside the numeric codecs (blosc, zstd, zlib,
  // gzip, bz2, lzma, lz4; delta, fixedscaleoffset, quantize, bitround,
  // shuffle, packbits, astype), or a filter whose dtype is not numeric, as well
  // as a missing or malformed shape or metadata document.
  static ZarrStoreMeta from_consolidated(const json::Object& metadata);

  const std::vector<ZarrArrayMeta>& arrays() const noexcept { return arrays_; }
  // A root-level array by name, or null.
  const ZarrArrayMeta* find(std::string_view name) const noexcept;
  // Root-level arrays that are not coordinates (not named as a dimension of
  // any array, nor listed in a "coordinates" attribute), in name order.
  std::vector<std::string> data_variables() const;

 private:
  std::vector<ZarrArrayMeta> arrays_;  // in name order
  std::vector<std::string> coordinate_names_;
};

// Georeferencing of a regular latitude/longitude grid given by its pixel
// centres, with the first row at the northern edge.
struct LatLonGrid {
  // (a, b, c, d, e, f): longitude = a*col + b*row + c, latitude = d*col + e*row + f,
  // at the upper-left corner of pixel (col, row).
  std::array<double, 6> transform{};
  std::array<double, 4> bounds{};  // west, south, east, north
};

// True when the latitudes ascend (south first): the rows must be reversed
// to come out north-up.
bool latitudes_ascend(std::span<const double> lats) noexcept;

// Checks a coordinate against the grid it georeferences: `count` values
// (the grid's rows or columns), all finite, strictly monotonic (strictly
// increasing when `increasing_only`) and evenly spaced (within 0.1 % of the
// first spacing). ValueError naming the coordinate otherwise.
void check_grid_coordinate(std::span<const double> values, std::int64_t count, const std::string& name,
                           bool increasing_only);

// `lats` in row order after any reversal (north first). Pixel sizes are the
// spacing of the first two centres, 0.25 for a single one.
LatLonGrid latlon_grid(std::span<const double> lons, std::span<const double> lats);

}  // namespace quorlib::raster
