/*
 * Turns a consolidated Zarr metadata mapping into checked array descriptions, and separately
 * derives the georeferencing of a latitude/longitude grid. Each array document goes through
 * read_array, which throws by way of refuse at the first thing it cannot accept, so a single bad
 * array rejects the whole store and no partial result is returned. Once the arrays are read they
 * are sorted by name and their dimension names and "coordinates" attributes are pooled. The data
 * variables are then the named root-level arrays left after subtracting that pool.
 */
#include "encoder/zarr_store.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <sstream>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::encoder {
namespace {

constexpr std::array<std::string_view, 7> kCompressors = {"blosc", "zstd", "zlib", "gzip", "bz2", "lzma", "lz4"};
constexpr std::array<std::string_view, 7> kFilters = {"delta",   "fixedscaleoffset", "quantize", "bitround",
                                                      "shuffle", "packbits",         "astype"};
// Accepted in the filters list only: check_codec does not consult this table for a compressor, so
// "crc32" passes as a filter and is refused as a compressor.
constexpr std::array<std::string_view, 3> kChecksums = {"crc32", "adler32", "fletcher32"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Being noreturn lets callers use a pointer right after its null check, without an else branch.
[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw ValueError("Zarr array " + text::python_repr(name) + " " + why + "; refusing to decode it.");
}

// An allow-list test: an id that is in no table is refused, so supporting another codec means
// adding it above. Ids are matched exactly, including case.
void check_codec(const std::string& name, const json::Value& codec, bool filter) {
  if (!codec.is_object()) refuse(name, "has a codec entry that is not a mapping");
  const json::Value* id = codec.as_object().find("id");
  if (!id || !id->is_string()) refuse(name, "has a codec without an id");
  const std::string& text = id->as_string();
  if (filter ? !(listed(kFilters, text) || listed(kChecksums, text)) : !listed(kCompressors, text))
    refuse(name, "uses the codec " + text::python_repr(text) + ", which is not a numeric codec");
}

ZarrArrayMeta read_array(const std::string& name, const json::Value& doc, const json::Value* attrs) {
  if (!doc.is_object()) refuse(name, "has malformed metadata");
  const json::Object& o = doc.as_object();
  ZarrArrayMeta a;
  a.name = name;
  const json::Value* dtype = o.find("dtype");
  if (!dtype) refuse(name, "has no dtype");
  if (!dtype->is_string()) refuse(name, "has a structured dtype");
  a.dtype = dtype->as_string();
  // Kind 0 covers text that dtype_kind cannot read. Dates and strings ('M', 'm', 'S', 'U') pass
  // here, since coordinate arrays may hold them; 'O' is tested apart only to give its own message.
  const char kind = dtype_kind(a.dtype);
  if (kind == 'O') refuse(name, "has an object dtype");
  if (kind == 0 || kind == 'V') refuse(name, "has a dtype that is not numeric");
  if (const json::Value* shape = o.find("shape"); shape && shape->is_array())
    for (const json::Value& n : shape->as_array()) {
      // Zero is a valid length, so an array with an empty dimension is kept. An empty shape list
      // is accepted too and describes a scalar.
      if (!n.is_int() || n.as_int() < 0) refuse(name, "has a malformed shape");
      a.shape.push_back(n.as_int());
    }
  else
    refuse(name, "has no shape");
  // A missing compressor and an explicit null both mean uncompressed data, so neither is an error.
  if (const json::Value* comp = o.find("compressor"); comp && !comp->is_null()) check_codec(name, *comp, false);
  if (const json::Value* filters = o.find("filters"); filters && !filters->is_null()) {
    if (!filters->is_array()) refuse(name, "has malformed filters");
    for (const json::Value& f : filters->as_array()) check_codec(name, f, true);
  }
  if (attrs && attrs->is_object()) {
    a.attrs = attrs->as_object();
    // Dimension names are optional: without a list dims stays empty, and entries that are not
    // strings are dropped, so dims can be shorter than shape.
    if (const json::Value* dims = a.attrs.find("_ARRAY_DIMENSIONS"); dims && dims->is_array())
      for (const json::Value& d : dims->as_array())
        if (d.is_string()) a.dims.push_back(d.as_string());
  }
  return a;
}

// The attribute is one string of names separated by whitespace: "lat lon" adds "lat" and "lon".
// Duplicates are harmless because the list is only searched.
void add_coordinate_list(const json::Object& attrs, std::vector<std::string>& out) {
  const json::Value* coords = attrs.find("coordinates");
  if (!coords || !coords->is_string()) return;
  std::istringstream in(coords->as_string());
  for (std::string name; in >> name;) out.push_back(name);
}

}  // namespace

// Expects a byte-order mark followed by the kind letter, so "<f4" gives 'f' while "f4" gives 0.
char dtype_kind(std::string_view dtype) noexcept {
  if (dtype.size() < 2) return 0;
  const char order = dtype[0];
  if (order != '<' && order != '>' && order != '|' && order != '=') return 0;
  const char kind = dtype[1];
  switch (kind) {
    case 'b': case 'i': case 'u': case 'f': case 'c': case 'M': case 'm': case 'O': case 'S': case 'U': case 'V':
      return kind;
    default:
      return 0;
  }
}

ZarrStoreMeta ZarrStoreMeta::from_consolidated(const json::Object& metadata) {
  ZarrStoreMeta store;
  constexpr std::string_view kArray = "/.zarray";
  // Keys are matched by their ending: "time/.zarray" gives the name "time", and a bare ".zarray"
  // is an array at the root with an empty name. Groups and attribute documents are skipped.
  for (const auto& [key, doc] : metadata) {
    std::string name;
    if (key == ".zarray")
      name = "";
    else if (key.size() > kArray.size() && key.compare(key.size() - kArray.size(), kArray.size(), kArray) == 0)
      name = key.substr(0, key.size() - kArray.size());
    else
      continue;
    const json::Value* attrs = metadata.find(name.empty() ? ".zattrs" : name + "/.zattrs");
    store.arrays_.push_back(read_array(name, doc, attrs));
  }
  std::sort(store.arrays_.begin(), store.arrays_.end(),
            [](const ZarrArrayMeta& a, const ZarrArrayMeta& b) { return a.name < b.name; });
  // Names are pooled over all arrays, nested ones included, so a dimension used only inside a
  // group still hides a root-level array of that name from data_variables.
  for (const ZarrArrayMeta& a : store.arrays_) {
    for (const std::string& d : a.dims) store.coordinate_names_.push_back(d);
    add_coordinate_list(a.attrs, store.coordinate_names_);
  }
  if (const json::Value* root = metadata.find(".zattrs"); root && root->is_object())
    add_coordinate_list(root->as_object(), store.coordinate_names_);
  return store;
}

const ZarrArrayMeta* ZarrStoreMeta::find(std::string_view name) const noexcept {
  for (const ZarrArrayMeta& a : arrays_)
    if (a.root_level() && a.name == name) return &a;
  return nullptr;
}

std::vector<std::string> ZarrStoreMeta::data_variables() const {
  std::vector<std::string> out;
  for (const ZarrArrayMeta& a : arrays_) {
    if (!a.root_level() || a.name.empty()) continue;
    if (std::find(coordinate_names_.begin(), coordinate_names_.end(), a.name) != coordinate_names_.end()) continue;
    out.push_back(a.name);
  }
  return out;
}

// Compares only the two end values; an empty or single-entry axis counts as not ascending.
bool latitudes_ascend(std::span<const double> lats) noexcept {
  return lats.size() > 1 && lats.front() < lats.back();
}

LatLonGrid latlon_grid(std::span<const double> lons, std::span<const double> lats) {
  if (lons.empty() || lats.empty()) throw ValueError("latitude and longitude coordinates must not be empty");
  const double px = lons.size() > 1 ? std::abs(lons[1] - lons[0]) : 0.25;
  const double py = lats.size() > 1 ? std::abs(lats[0] - lats[1]) : 0.25;
  LatLonGrid g;
  // Coordinates are pixel centres, so the edges lie half a pixel outwards. Longitudes 10, 10.25
  // and latitudes 50, 49.75 give an origin of (9.875, 50.125) and a south edge of 49.625. The row
  // step is negative because latitude falls as the row number grows.
  g.transform = {px, 0.0, lons.front() - px / 2, 0.0, -py, lats.front() + py / 2};
  g.bounds = {lons.front() - px / 2, lats.back() - py / 2, lons.back() + px / 2, lats.front() + py / 2};
  return g;
}

}  // namespace quorlib::encoder
