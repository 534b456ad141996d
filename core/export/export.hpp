// Decoded frames handed to other tools: (rows, columns, bands) frames cast to
// a GeoTIFF element type, written as GeoTIFF files or in-memory GeoTIFFs, and
// the names those files and the bands of a labelled array take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raster/values.hpp"

namespace quorlib::exchange {

// The element types a GeoTIFF band can hold.
enum class PixelType { int8, uint8, int16, uint16, int32, uint32, int64, uint64, float32, float64 };

// The type of a numpy type name ("int16", "float32", ...); none for others.
std::optional<PixelType> pixel_type_from_name(std::string_view name);
std::string_view pixel_type_name(PixelType type) noexcept;
std::size_t pixel_type_size(PixelType type) noexcept;
bool is_integer(PixelType type) noexcept;
// The type of a raw value view; none for float16, which GeoTIFF cannot hold.
std::optional<PixelType> pixel_type_of(const raster::RawValues& values) noexcept;
// The bytes a raw value view covers.
std::span<const std::byte> raw_bytes(const raster::RawValues& values) noexcept;

// A frame of height x width pixels with `bands` values each, laid out
// (rows, columns, bands).
struct FrameShape {
  std::size_t height = 0, width = 0, bands = 0;
  std::size_t count() const;  // checked product; ValueError on overflow
};

// Coordinate reference system ("" for none), a text that raster::SpatialRef
// accepts (checked, then parsed without file or network access), and the
// affine pixel-to-world transform in the order a, b, c, d, e, f
// (x = a*col + b*row + c, y = d*col + e*row + f).
struct GeoRef {
  std::string crs;
  std::optional<std::array<double, 6>> affine;
};

// ValueError when the CRS text is refused or GDAL cannot read it (checked
// and parsed as raster::SpatialRef does): for callers that check before any
// work.
void check_georef(const GeoRef& geo);

struct CastFrame {
  std::vector<std::byte> data;
  std::size_t clamped = 0;  // finite or infinite values outside the type's range
};

// The frame's values converted to `type`. Integer targets: NaN becomes 0,
// fractions are cut toward zero and values outside the type's range clamp to
// its nearest end (counted). Float targets convert as C++ does (NaN stays NaN).
CastFrame cast_frame(const raster::RawValues& values, PixelType type);

struct WriteOptions {
  bool compressed_bigtiff = false;  // LZW compression and the BigTIFF layout
  std::optional<double> nodata;
  // Further creation options, "NAME=VALUE" each (e.g. "COMPRESS=LZW").
  std::vector<std::string> creation_options = {};
  // One description per band, or none at all.
  std::vector<std::string> band_descriptions = {};
  // Pixels laid out (bands, rows, columns) instead of (rows, columns, bands).
  bool band_sequential = false;
};

// Writes pixels (type `type`, laid out as `shape`) as a GeoTIFF at `path`
// (a GDAL path, /vsimem/ included). RuntimeError with GDAL's message when
// GDAL fails.
void write_geotiff(const std::string& path, std::span<const std::byte> pixels, PixelType type,
                   const FrameShape& shape, const GeoRef& geo, const WriteOptions& options);
// The same through a hidden temporary beside `path` that is renamed over it
// once complete, so a failed write leaves an existing file as it was. The
// folder must exist.
void write_geotiff_replacing(const std::string& path, std::span<const std::byte> pixels, PixelType type,
                             const FrameShape& shape, const GeoRef& geo, const WriteOptions& options);

// One frame written to the GeoTIFF file `path` as type `type`: nodata NaN for
// float types and 0 for integer types, LZW, BigTIFF. The folder of the
// absolute path is created; the file is written to a hidden temporary beside
// it and renamed over `path`, so a failed write leaves an old file intact.
// Returns the number of clamped values.
std::size_t save_frame(const std::string& path, const raster::RawValues& values, const FrameShape& shape,
                       const GeoRef& geo, PixelType type);

// A GeoTIFF held in GDAL's in-memory file system, freed by close() or the
// destructor.
class MemoryGeoTiff {
 public:
  MemoryGeoTiff() = default;
  explicit MemoryGeoTiff(std::string path) : path_(std::move(path)) {}
  ~MemoryGeoTiff() { close(); }
  MemoryGeoTiff(MemoryGeoTiff&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  MemoryGeoTiff& operator=(MemoryGeoTiff&& other) noexcept;
  MemoryGeoTiff(const MemoryGeoTiff&) = delete;
  MemoryGeoTiff& operator=(const MemoryGeoTiff&) = delete;

  const std::string& path() const noexcept { return path_; }
  bool closed() const noexcept { return path_.empty(); }
  // A copy of the file's bytes (RuntimeError once closed).
  std::vector<std::byte> bytes() const;
  std::size_t size() const;
  void close() noexcept;

 private:
  std::string path_;
};

// The frame in its own element type as an uncompressed in-memory GeoTIFF. A
// NaN nodata value is stored on float bands only.
MemoryGeoTiff frame_to_memory(const raster::RawValues& values, const FrameShape& shape, const GeoRef& geo,
                              std::optional<double> nodata);

// The date part of a timestamp's text: cut at the first space, hyphens removed.
std::string date_text(std::string_view timestamp_text);
// Only characters safe in a file name on every common system: ASCII letters
// and digits, '_', '.', '+', '-' and non-ASCII UTF-8 bytes.
std::string safe_name(std::string_view text);

// File names of exported frames, prefix + "_" + date text + ".tif", made safe;
// a name given before gets "_2", "_3", ... before ".tif".
class FrameNamer {
 public:
  explicit FrameNamer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string next(std::string_view date);

 private:
  std::string prefix_;
  std::set<std::string> used_;
};

struct BandNames {
  std::vector<std::string> names;
  std::size_t renamed = 0;
};
// Band names made unique: a later duplicate takes "<name>_1" or the next
// "<name>_<k>" that neither another band's name nor an earlier choice holds.
BandNames unique_band_names(std::span<const std::string> names);

// The bands of a labelled array: the names the dataset gives, "band_0",
// "band_1", ... for its `bands` bands when it gives none, made unique.
BandNames labelled_band_names(std::span<const std::string> given, std::size_t bands);
// The warning about repeated band names renamed; none when none was.
std::optional<std::string> renamed_bands_warning(const BandNames& names);

// The warning about values clamped to the range of `type`; none for none.
std::optional<std::string> clamped_warning(std::size_t clamped, PixelType type);

// The shape of a frame of dimensions (rows, columns[, bands]), two
// dimensions taken as one band; ValueError for any other dimension count.
FrameShape frame_shape(std::span<const std::int64_t> dims);

// The date text a frame's file is named by: of its timestamp's text, or the
// frame index when it has none.
std::string frame_date(const std::optional<std::string>& timestamp_text, std::int64_t index);

// Coordinates of n pixel centres along an axis whose pixel edges start at
// origin and advance by step: origin + (i + 0.5) * step; the indices 0 .. n-1
// without a transform.
std::vector<double> pixel_centres(std::int64_t n, std::optional<std::pair<double, double>> origin_step);

// ValueError unless a frame of dimensions `dims` read for a labelled array
// is (height, width, channels) with `channel` among its channels.
void check_stack_frame(std::span<const std::int64_t> dims, std::int64_t height, std::int64_t width,
                       std::size_t channel);
// Whether an all-band read of a frame, of dimensions `dims`, gives one
// channel to each of `bands` stacks.
bool whole_frame_fits(std::span<const std::int64_t> dims, std::size_t bands) noexcept;
// ValueError when bands are to be stacked over no time step.
void check_stack_times(std::size_t bands, std::size_t times);

// Channel `channel` of a contiguous (pixels, channels) array of items of
// `item_size` bytes, copied to dst (pixels * item_size bytes).
void copy_channel(std::span<const std::byte> src, std::size_t pixels, std::size_t channels, std::size_t item_size,
                  std::size_t channel, std::span<std::byte> dst);

}  // namespace quorlib::exchange
