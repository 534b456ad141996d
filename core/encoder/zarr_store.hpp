// What a Zarr (version 2) store holds, from its consolidated metadata
// document, checked before any array of it is opened: a store may come from
// anywhere, and decoding an object array or a non-numeric codec can run code
// named by the store. Such stores are refused with a ValueError.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace quorlib::encoder {

struct ZarrArrayMeta {
  std::string name;                  // path in the store ("time", "group/var")
  std::vector<std::int64_t> shape;
  std::string dtype;                 // numpy type string ("<f4", "<M8[ns]", ...)
  std::vector<std::string> dims;     // the "_ARRAY_DIMENSIONS" attribute, when present
  json::Object attrs;                // the array's attributes

  bool root_level() const noexcept { return name.find('/') == std::string::npos; }
};

// The numpy kind letter of a type string ('f' for "<f4"), or 0 for a
// structured or unreadable type.
char dtype_kind(std::string_view dtype) noexcept;

class ZarrStoreMeta {
 public:
  // `metadata` is the "metadata" mapping of a consolidated document: entry
  // keys (".zgroup", "time/.zarray", "time/.zattrs", ...) to documents.
  // Every array is checked: an object or structured dtype, or a compressor or
  // filter outside the numeric codecs (blosc, zstd, zlib, gzip, bz2, lzma,
  // lz4; delta, fixedscaleoffset, quantize, bitround, shuffle, packbits,
  // astype) is a ValueError.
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

// `lats` in row order after any reversal (north first). Pixel sizes are the
// spacing of the first two centres, 0.25 for a single one.
LatLonGrid latlon_grid(std::span<const double> lons, std::span<const double> lats);

}  // namespace quorlib::encoder
