// What a Zarr (version 2) store holds, from its consolidated metadata
// document, checked before any array of it is opened: a store may come from
// anywhere, and decoding an object array or a non-numeric codec can run code
// named by the store. Every array that a reader decodes is checked first
// (ZarrArrayMeta::check_decodable); arrays it leaves alone may hold
// anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "values/observation.hpp"

namespace quorlib::raster {

// One plain numeric numpy type, read from the whole of its type string:
// booleans, integers, floats, complex numbers, dates and time spans.
struct ZarrDtype {
  char kind = 0;            // 'b', 'i', 'u', 'f', 'c', 'M' or 'm'
  std::int64_t size = 0;    // bytes per value
  bool big_endian = false;  // of a type wider than one byte
  std::string unit;         // the unit of a date or time span ("ns")

  // The canonical type string ("<f4", "|u1", ">i2", "<M8[ns]").
  std::string str() const;
  bool operator==(const ZarrDtype&) const = default;
};

// The type a numpy type string names when the whole string is one plain
// numeric type: a byte order ('<', '>', '|' or '='), a kind and a size that
// numpy has a type of ("|b1"; "i" and "u" 1, 2, 4, 8; "f" 2, 4, 8; "c" 8,
// 16), a date or time span with its unit ("<M8[ns]", "<m8[s]"). None for
// anything else: structured texts ("<f4,<f4"), strings, objects, void,
// trailing characters.
std::optional<ZarrDtype> parse_numeric_dtype(std::string_view text);

// One filter of an array's chain with the types it converts between:
// encoding takes values of `decoded` to `encoded`, decoding the reverse.
struct ZarrFilter {
  enum class Step {
    convert,   // astype, delta, fixedscaleoffset, quantize: value for value
    same,      // bitround, shuffle: the bytes keep their size and type
    packbits,  // booleans, eight to a byte after one byte of padding count
    checksum,  // crc32, adler32, fletcher32: four bytes more
  };
  std::string id;
  Step step = Step::same;
  ZarrDtype decoded, encoded;

  // The bytes that encoding `decoded_bytes` of values gives; ValueError
  // "<what> is too large: its size overflows" beyond std::int64_t.
  std::int64_t encoded_size(std::int64_t decoded_bytes, std::string_view what) const;
  // The bytes that decoding the encoded `bytes` gives, from their size and,
  // for packed bits, their first byte (the padding), before the filter runs.
  std::int64_t decoded_size(std::span<const std::byte> bytes) const noexcept;
};

struct ZarrArrayMeta {
  std::string name;                  // path in the store ("time", "group/var")
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> chunks;  // as declared (checked by check_chunks)
  std::string dtype;                 // numpy type string ("<f4", "<M8[ns]", ...)
  // The dtype as one plain numeric type (parse_numeric_dtype), none when it
  // is not one; an array without it is refused.
  std::optional<ZarrDtype> type;
  // Its filters in encoding order, each taking the type the one before it
  // gives (the first the array's type); empty when there are none or the
  // array is refused.
  std::vector<ZarrFilter> filters;
  // The ".zarray" fill value when it is a number (its texts "NaN",
  // "Infinity" and "-Infinity" included; true and false as 1 and 0).
  std::optional<double> fill_value;
  // The same as a nodata value: an integer fill value exactly.
  std::optional<values::NodataValue> fill;
  std::vector<std::string> dims;     // the "_ARRAY_DIMENSIONS" attribute, when present
  char dimension_separator = '.';    // between the chunk indices of a chunk key ("0.0.0" or "0/0/0")
  json::Object attrs;                // the array's attributes

  // Why the array must not be decoded ("" when it may): a dtype that is not
  // one plain numeric type, a codec outside the numeric ones, a filter that
  // decodes to such a dtype, or filters whose types do not chain.
  std::string refusal;

  bool root_level() const noexcept { return name.find('/') == std::string::npos; }
  // ValueError with the refusal, if any.
  void check_decodable() const;
};

// Bytes per element of a plain numeric type string ("<f4" -> 4,
// "<M8[ns]" -> 8), or 0 for any other text.
std::int64_t dtype_item_size(std::string_view dtype);

// At most this many chunks cover one frame (one index of the first
// dimension; all of a one-dimensional array) of an array that is read: each
// chunk costs a look-up in the store even when it is absent.
inline constexpr std::int64_t kMaxChunksPerFrame = std::int64_t{1} << 20;

// The chunks that cover one frame of `a` (see kMaxChunksPerFrame), or -1
// when the chunk sizes do not fit the shape (one positive size per dimension).
std::int64_t chunks_per_frame(const ZarrArrayMeta& a) noexcept;

// One chunk of an array that is read holds at most this many bytes decoded,
// whatever the size of the array it serves: a store cut from a longer one
// keeps its chunks (24 time steps over 1, a year over 10 days, a global
// frame's chunk over a small window), and published stores chunk at a few
// hundred megabytes at most, while a chunk of a few kilobytes stored may
// declare gigabytes of zeros.
inline constexpr std::int64_t kMaxChunkBytes = std::int64_t{256} << 20;
// Reading an array once decodes every one of its chunks: all of them
// together may decode to at most this many times the array's bytes or
// kMaxDecodeBytes, whichever is larger, so that a few kilobytes stored cannot
// declare a small array in many chunks of kMaxChunkBytes lying outside it.
inline constexpr std::int64_t kMaxDecodeMultiple = 16;
inline constexpr std::int64_t kMaxDecodeBytes = std::int64_t{1} << 30;

// Checks what decoding one chunk of `a` costs before any is read: every
// chunk size must be positive and there must be one per dimension
// (ValueError otherwise); one chunk's declared bytes, whatever part of it
// lies inside the array, at the widest its filters hold its values, may not
// exceed kMaxChunkBytes (ValueError naming its size and how to rechunk the
// store) and must fit the memory budget; all its chunks together may not
// decode to more than kMaxDecodeMultiple times the array's bytes or
// kMaxDecodeBytes (ValueError);
// and a frame of an array of two or more dimensions may not be cut into
// more than kMaxChunksPerFrame chunks (check_chunk_count). Returns the
// bytes of one decoded chunk.
std::int64_t check_chunks(const ZarrArrayMeta& a);
// ValueError naming the count when one frame of `a` (all of a
// one-dimensional array, a coordinate read whole) is cut into more than
// kMaxChunksPerFrame chunks.
void check_chunk_count(const ZarrArrayMeta& a);

// The chunk indices of `key` ("0.0.0", or "0/0/0" under the "/" separator)
// in a grid of grid[i] chunks along dimension i, written into `out` (one per
// dimension), as zarr writes them: decimal digits without a sign or leading
// zeros, each below its count. False, `out` left undefined, for any other
// key.
bool chunk_indices(std::string_view key, char separator, std::span<const std::int64_t> grid,
                   std::span<std::int64_t> out) noexcept;

// Which chunks of a three-dimensional array (time, rows, columns) the store
// holds, from one listing of the array's folder, so that a read looks up
// only those and fills the rest of its window with the fill value.
class ZarrChunkIndex {
 public:
  // The entry names under the array's key prefix followed by `sub` ("" for
  // the array's folder, "3" or "3/0" for the folders of a "/" separated
  // layout).
  using Lister = std::function<std::vector<std::string>(const std::string& sub)>;

  // Lists the array once: chunk keys ("t.r.c", or "t/r/c" through the
  // nested folders when the array's separator is "/") within the chunk grid
  // are kept, every other entry is ignored. `a` must pass check_chunks and
  // be three-dimensional (ValueError otherwise).
  static ZarrChunkIndex scan(const ZarrArrayMeta& a, const Lister& list);
  // The same from the keys themselves ("t.r.c" or "t/r/c").
  static ZarrChunkIndex from_keys(const ZarrArrayMeta& a, std::span<const std::string> keys);

  // A part of a read window covered by a run of stored chunks side by side
  // in one chunk row, in array rows and columns.
  struct Piece {
    std::int64_t row0 = 0, row1 = 0, col0 = 0, col1 = 0;
  };
  struct WindowPlan {
    std::int64_t chunks = 0;   // the chunks the window touches
    std::int64_t stored = 0;   // how many of them the store holds
    std::vector<Piece> runs;   // the parts runs of stored chunks cover, row-major
    // Read the window in one go (the reader then looks up every chunk of it)
    // rather than fill it and read each run: when every chunk is stored, or
    // a run covers kChunksPerRead chunks or fewer on average, absent ones
    // counted, so that the work stays bounded by the stored chunks.
    bool one_read = false;
  };
  static constexpr std::int64_t kChunksPerRead = 8;
  // Frame `t`, rows [r0, r1) and columns [c0, c1) (inside the array;
  // ValueError otherwise).
  WindowPlan plan(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) const;

  std::size_t stored_chunks() const noexcept { return stored_.size(); }

  // The values of rows [r0, r1) and columns [c0, c1) of each frame of
  // `frames` (the windows one after another, row-major) that were never
  // written: 1 for a value of a chunk the store lacks when the array
  // declares no fill value (zarr leaves such a value as memory happens to
  // be; it is no observation). Empty when there is none: every chunk of the
  // windows is stored, or the array has a fill value, which an absent chunk
  // holds. ValueError for a window outside the array.
  std::vector<std::uint8_t> never_written(std::span<const std::int64_t> frames, std::int64_t r0, std::int64_t r1,
                                          std::int64_t c0, std::int64_t c1) const;

 private:
  ZarrChunkIndex(const ZarrArrayMeta& a);
  void add(std::string_view key, char separator);
  void finish();

  std::array<std::int64_t, 3> shape_{}, chunks_{}, grid_{};
  bool has_fill_ = false;  // the array declares a fill value
  std::vector<std::array<std::int64_t, 3>> stored_;  // chunk indices, sorted
};

// The numpy kind letter of a plain numeric type string ('f' for "<f4"),
// 'O' for the object type ("|O"), or 0 for any other text.
char dtype_kind(std::string_view dtype);

// The message for a store without a consolidated metadata document
// (".zmetadata"), which every reader of a store needs.
std::string missing_consolidated_metadata(const std::string& store);
// The ValueError text of an in-memory Zarr load without a valid range, with
// the keyword that passes one.
std::string zarr_valid_range_required();
// Whether `path` is a folder holding a Zarr group or array document
// (".zmetadata", ".zgroup" or ".zarray").
bool is_zarr_store(const std::string& path);

class ZarrStoreMeta {
 public:
  // `metadata` is the "metadata" mapping of a consolidated document: entry
  // keys (".zgroup", "time/.zarray", "time/.zattrs", ...) to documents.
  // Every array's dtype and codecs are looked at, and what would make it
  // unsafe to decode is kept as its refusal: a dtype that is not one plain
  // numeric type, a compressor or filter outside the numeric codecs (blosc,
  // zstd, zlib, gzip, bz2, lzma, lz4; delta, fixedscaleoffset, quantize,
  // bitround, shuffle, packbits, astype), a filter whose dtype is not
  // numeric, filters whose types do not chain (each filter decodes to the
  // type the filter before it encodes to, the first to the array's dtype;
  // packbits takes booleans, a checksum leaves bytes), as well as a missing
  // or malformed shape or metadata document.
  static ZarrStoreMeta from_consolidated(const json::Object& metadata);

  const std::vector<ZarrArrayMeta>& arrays() const noexcept { return arrays_; }
  // A root-level array by name, or null.
  const ZarrArrayMeta* find(std::string_view name) const noexcept;
  // Root-level arrays that are not coordinates (not named as a dimension of
  // any array, nor listed in a "coordinates" attribute), in name order.
  std::vector<std::string> data_variables() const;
  // The data variable a reader takes: `name` when given (KeyError naming the
  // variables otherwise), else the only one (ValueError naming them, and
  // the setting that chooses one, when there are none or several).
  std::string resolve_variable(const std::optional<std::string>& name) const;

 private:
  std::vector<ZarrArrayMeta> arrays_;  // in name order
  std::vector<std::string> coordinate_names_;
};

// The length of the dimension `name` of the data variable `var`: the one its
// "_ARRAY_DIMENSIONS" attribute names so, else the one at `position`
// (time 0, latitude 1, longitude 2). ValueError when it has neither.
std::int64_t dimension_length(const ZarrArrayMeta& var, std::string_view name, std::size_t position);

// ValueError unless the dimensions that the "_ARRAY_DIMENSIONS" of the data
// variable `var` names 'time', 'latitude' or 'longitude' stand where the
// readers take those axes, (time, latitude, longitude): each reader reads the
// frames, rows and columns of the variable in that order. The message names
// the variable (`shown`, as the messages show it), its layout and the
// transpose that gives the readers' order. A variable without a name for
// each dimension is taken by position.
void check_axis_order(const ZarrArrayMeta& var, const std::string& shown);

// The coordinates of a store, checked on its metadata before they are read.
// Each is a root-level array that must be present (KeyError "Zarr store has
// no '<name>' coordinate"), safe to decode with bounded chunks
// (check_decodable, check_chunks), one-dimensional, as long as the data
// variable's dimension of its name (dimension_length), cut into few enough
// chunks to be read whole (check_chunk_count), and read within the memory
// budget (coordinate_read_bytes); ValueError naming the coordinate otherwise.
//   - The time coordinate holds one value per frame of the time axis of
//     `var`.
//   - A latitude or longitude coordinate holds real numbers, one per row or
//     column of the grid of `var`.
const ZarrArrayMeta& time_coordinate_meta(const ZarrStoreMeta& meta, const ZarrArrayMeta& var);
const ZarrArrayMeta& grid_coordinate_meta(const ZarrStoreMeta& meta, const ZarrArrayMeta& var,
                                          const std::string& name);

// A coordinate is read in windows of whole chunks, each of one chunk or of
// as many as hold about kCoordinateWindowBytes of stored values, into one
// value (a double or an instant, 8 bytes) per entry.
inline constexpr std::int64_t kCoordinateWindowBytes = std::int64_t{8} << 20;
struct CoordinateWindow {
  std::int64_t first = 0, last = 0;  // entries [first, last)
};
// The windows of the one-dimensional `a` (which passed check_chunks), in order.
std::vector<CoordinateWindow> coordinate_windows(const ZarrArrayMeta& a);
// The memory reading `a` in its windows takes: 8 bytes an entry for what is
// kept, and one window of stored values with its conversion.
std::int64_t coordinate_read_bytes(const ZarrArrayMeta& a);

// KeyError when the store lacks the longitude or (then) the latitude
// coordinate, naming the arrays the store has: the georeference of a load.
void require_latlon_coordinates(const ZarrStoreMeta& meta);

// The CF attributes of an array, as a reader of its values takes them.
//   - An attribute's text: a string as it is, any other value as JSON; ""
//     when absent or null.
//   - A number attribute (scale_factor, add_offset): a number or a list of
//     one; the fallback when absent or null; ValueError "the '<key>'
//     attribute is not a number" or "... must be a finite number" otherwise.
//   - The declared fill values: the numbers (and "NaN") of the "_FillValue"
//     and "missing_value" attributes, integers exactly; without a
//     "_FillValue" attribute, an array written by xarray (it carries
//     "_ARRAY_DIMENSIONS") keeps its fill value as the array's own, which
//     xarray reads as the _FillValue.
//   - The type its stored values are read as: CF's "_Unsigned" attribute,
//     as xarray reads it, takes the bytes of a signed integer type as the
//     unsigned type of the same size ("true") and those of an unsigned type
//     as the signed one ("false"); any other array keeps its own type (none
//     without one). The fill values, scaling and valid range apply to the
//     values so read.
//   - The declared fill values, in the type the values are read as: the
//     numbers (and "NaN") of the "_FillValue" and "missing_value"
//     attributes, integers exactly; without a "_FillValue" attribute, an
//     array written by xarray (it carries "_ARRAY_DIMENSIONS") keeps its
//     fill value as the array's own, which xarray reads as the _FillValue.
//     Under "_Unsigned" the _FillValue is cast to the type read as numpy
//     casts it (modulo 2^bits: -1 of a signed byte is 255), while a
//     missing_value keeps its number.
std::string attribute_text(const ZarrArrayMeta& a, const std::string& key);
double number_attribute(const ZarrArrayMeta& a, const std::string& key, double fallback);
std::optional<ZarrDtype> read_type(const ZarrArrayMeta& a);
std::vector<values::NodataValue> declared_fill_values(const ZarrArrayMeta& a);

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

// The relative rounding of a coordinate's stored values: the machine
// epsilon of its float type (2^-23 for float32), 0 for an integer type,
// whose values are exact.
double coordinate_epsilon(const ZarrArrayMeta& a) noexcept;

// Checks a coordinate against the grid it georeferences: `count` values
// (the grid's rows or columns), all finite, strictly monotonic (strictly
// increasing when `increasing_only`) and evenly spaced: each value lies on
// the line through the first and the last within a few roundings of its
// stored type (`epsilon`, relative to the largest magnitude of the values)
// or within 0.1 % of the mean step, whichever is wider. ValueError naming
// the coordinate otherwise ("has N value(s) for a grid of <count>", "holds a
// value that is not finite", "is not strictly monotonic" / "is not strictly
// increasing", "is not evenly spaced").
//
// GridCoordinateCheck judges the values as they are read, in windows, so a
// coordinate that is refused is refused within the window that shows it: it
// takes the first and the last value (`ends`: the values at 0 and count - 1,
// one of them for a single value, none for an empty coordinate), then each
// window in order, then finish(). The rules and tolerances are those of the
// whole coordinate: a strictly monotonic coordinate's largest magnitude is
// that of its first or last value. A coordinate with several faults is
// refused for the first one met in order (values not finite in a window
// before their order, their order before their spacing). check_grid_coordinate
// judges a coordinate held whole as one window.
class GridCoordinateCheck {
 public:
  GridCoordinateCheck(const std::string& name, std::int64_t count, bool increasing_only, double epsilon,
                      std::span<const double> ends);
  // The next values of the coordinate, following those judged before.
  void add(std::span<const double> values);
  // After the last window: ValueError unless all `count` values came.
  void finish() const;

 private:
  [[noreturn]] void fail(const std::string& why) const;

  std::string what_;  // "the '<name>' coordinate"
  std::int64_t count_ = 0, seen_ = 0;
  bool increasing_only_ = false;
  double first_ = 0.0, last_ = 0.0, previous_ = 0.0, first_step_ = 0.0, tolerance_ = 0.0;
};
void check_grid_coordinate(std::span<const double> values, std::int64_t count, const std::string& name,
                           bool increasing_only, double epsilon = 0.0);

// The windows that hold the ends of the one-dimensional coordinate `a` (its
// first and its last entry, one window of one entry each; one window when it
// has a single entry, none when it is empty): what GridCoordinateCheck takes
// before the coordinate's windows.
std::vector<CoordinateWindow> coordinate_end_windows(const ZarrArrayMeta& a);

// `lats` in row order after any reversal (north first). Pixel sizes are the
// mean spacing of the centres, (last - first) / (n - 1), 0.25 for a single
// one.
LatLonGrid latlon_grid(std::span<const double> lons, std::span<const double> lats);

}  // namespace quorlib::raster
