// GeoTIFF rasters read through GDAL (GTiff driver only): size, bands,
// georeferencing, band descriptions, nodata values and masks, and band values
// as float64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "values/observation.hpp"

namespace quorlib::raster {

// The values of a window: float32, or of a 32- or 64-bit integer type,
// which float32 would round, read exactly, or float64 (for bands of several
// types, which float32 would not all hold).
using WindowValues = std::variant<std::span<float>, std::span<std::int32_t>, std::span<std::uint32_t>,
                                  std::span<std::int64_t>, std::span<std::uint64_t>, std::span<double>>;

// The numpy name of the values of a GDAL band (a GDALRasterBandH): its data
// type's, except for signed bytes, which GDAL before 3.7 hands as Byte and
// marks PIXELTYPE=SIGNEDBYTE in the band's IMAGE_STRUCTURE metadata: "int8".
// Every reader of a band's type asks this.
std::string band_value_type(void* band);
// Whether GDAL hands the band's values as bytes 0..255 that are stored as
// int8 (Byte marked PIXELTYPE=SIGNEDBYTE).
bool holds_signed_bytes(void* band);

// Values that GDAL read from such a band into the type of `values`, from the
// bytes taken as 0..255, made the int8 values they are (v >= 128 is
// v - 256; below 0 an unsigned type holds 0, as GDAL converts an int8 band):
// the values at first, first + stride, ...
template <class T>
void reinterpret_signed_bytes(std::span<T> values, std::size_t stride = 1, std::size_t first = 0) {
  for (std::size_t i = first; i < values.size(); i += stride) {
    const auto signed_value = static_cast<std::int8_t>(static_cast<std::uint8_t>(values[i]));
    if constexpr (std::is_unsigned_v<T>)
      values[i] = signed_value < 0 ? T{0} : static_cast<T>(signed_value);
    else
      values[i] = static_cast<T>(signed_value);
  }
}

// Whether GDAL's mask flags of a band (GDALGetMaskFlags) name a mask the
// file carries for its values, whose zero pixels are gaps of the band: a
// per-dataset mask (GMF_PER_DATASET: an internal mask or a ".msk" file beside
// the raster), which masks every band alike, or a mask band of the band's own
// (flags 0: a band of a ".msk" file that holds one mask per band). Not a mask
// that marks every pixel valid (GMF_ALL_VALID),
// nor one GDAL derives from the band's nodata value (GMF_NODATA: the nodata
// rule serves it) or from an alpha band (GMF_ALPHA: an alpha band stays a
// band of its own).
bool is_file_mask(int mask_flags) noexcept;

// A band's declared linear scaling (GDAL's scale and offset): its values are
// stored × scale + offset; 1 and 0 where the file declares none.
struct BandScaling {
  double scale = 1.0, offset = 0.0;
};

struct RasterInfo {
  std::string path;
  std::int64_t width = 0, height = 0;
  int band_count = 0;
  // GDAL's geotransform (c, a, b, f, d, e): x = c + a*col + b*row, y = f + d*col + e*row.
  std::array<double, 6> geotransform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  bool has_geotransform = false;
  // The ground control points GDAL reads for a file without a geotransform
  // (0 for one with a geotransform): they are not read as georeferencing.
  int control_points = 0;
  std::string crs_wkt;                      // "" when the file has none
  std::vector<std::string> band_descriptions;
  std::vector<std::optional<double>> nodata;  // per band
  std::string data_type;                    // numpy name of band 1's type ("uint8", "int16", ...)
  std::vector<std::string> band_types;      // that of each band
  std::vector<BandScaling> band_scaling;    // per band
  std::vector<bool> band_masked;            // per band: the file carries a mask for it (is_file_mask)
  // Whether some band has such a mask.
  bool masked() const noexcept;
};

// FileNotFoundError for a missing file; ValueError for a file GDAL cannot
// read as a GeoTIFF.
RasterInfo read_raster_info(const std::string& path);

// The names GDAL is handed as the sibling files of the GeoTIFF `path`, so
// that it neither lists nor probes the folder itself: the regular files of
// the raster's folder whose names begin with the raster's own name up to its
// last extension, compared without case as GDAL compares them (every sidecar
// GDAL takes for a raster is named so: x.tif.msk, x.tif.aux.xml, x.tfw,
// x.tif.ovr, x_RPC.TXT, x.RPB, x.IMD, ...), the raster itself first. A FIFO,
// device, socket or folder is never listed, nor opened: the entries are told
// by lstat-like means (the directory entry's type, else fstatat), and a file
// is opened only when fstat after a non-blocking open says it is regular.
// GDAL opens a mask or overview sidecar (".msk", ".ovr", ".aux") with any of
// its drivers: such a file is listed only when it is a TIFF (".msk", ".ovr")
// or an Imagine file (".aux"), as GDAL writes them; one that some other
// driver of GDAL reads (a VRT, say, whose sources could be anything) is
// refused with a ValueError naming it and its format, and one that no driver
// reads is left out (GDAL reads nothing from it either). GDAL opens a
// ".msk" without the list, looking the mask's own sidecars up in the folder
// itself: beside a listed mask, an entry named after the raster's file name
// that is not a regular file is refused (ValueError naming it). A path under GDAL's
// virtual file systems ("/vsi...") is its own only sibling. The listing of
// the last few folders is kept while the folder's identity and times are
// unchanged (and it has been unchanged for two seconds), so that a folder of
// N files opened file by file is read once, not N times; links are looked at
// again on every call.
std::vector<std::string> geotiff_siblings(const std::string& path);

// The one way the core opens a GeoTIFF: read-only, with the GTiff driver
// alone, given geotiff_siblings(path) (its ValueError). Returns the
// GDALDatasetH, or nullptr with GDAL's message for GdalQuietErrors::last().
void* open_geotiff(const std::string& path);

// An open GeoTIFF, for reading bands. Owns its GDAL handle; one thread at a
// time.
class GeoTiff {
 public:
  explicit GeoTiff(const std::string& path);
  ~GeoTiff();
  GeoTiff(GeoTiff&& other) noexcept;
  GeoTiff& operator=(GeoTiff&& other) noexcept;
  GeoTiff(const GeoTiff&) = delete;
  GeoTiff& operator=(const GeoTiff&) = delete;

  RasterInfo info() const;
  std::int64_t width() const noexcept { return width_; }
  std::int64_t height() const noexcept { return height_; }
  int band_count() const noexcept { return bands_; }
  // Band `band` (0-based) as width*height float64 values, row by row.
  void read_band(int band, std::span<double> out) const;
  // Rows [first_row, first_row + rows) of band `band` as rows*width float64
  // values: a large raster is read window by window.
  void read_rows(int band, std::int64_t first_row, std::int64_t rows, std::span<double> out) const;
  // The same as 64-bit integers, exactly (for a band of such a type).
  void read_rows(int band, std::int64_t first_row, std::int64_t rows, std::span<std::int64_t> out) const;
  void read_rows(int band, std::int64_t first_row, std::int64_t rows, std::span<std::uint64_t> out) const;
  // The window of `cols` x `rows` pixels at (col0, row0) of band `band` as
  // float32 values, row by row (IndexError for a window outside the raster).
  void read_window(int band, std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                   std::span<float> out) const;
  // The same in the type of `out`, converted as GDAL converts (signed bytes
  // as the int8 values they are, as every read here gives them).
  void read_typed_window(int band, std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                         WindowValues out) const;
  // The same window of every band as float32 values laid out (rows,
  // columns, bands), or in the type of `out`.
  void read_window_interleaved(std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                               std::span<float> out) const;
  void read_typed_window_interleaved(std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                                     WindowValues out) const;
  // Every band in its stored type (that of band 1), laid out (rows, columns,
  // bands): out holds height*width*band_count elements of that type (the
  // bytes of signed bytes as stored, which are int8 values).
  void read_interleaved(std::span<std::byte> out) const;
  // Whether band `band` (0-based) has a mask of the file's (is_file_mask).
  bool has_mask(int band) const;
  // The window of band `band`'s mask, laid out as read_window lays out the
  // values: 1 where the mask marks the pixel invalid (its zero pixels), else
  // 0; all 0 for a band without a mask of the file's. Returns has_mask(band).
  bool read_mask_window(int band, std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                        std::span<std::uint8_t> out) const;
  // The same of every band, laid out (rows, columns, bands) as
  // read_window_interleaved lays out the values; returns whether some band
  // has a mask.
  bool read_mask_window_interleaved(std::int64_t col0, std::int64_t row0, std::int64_t cols, std::int64_t rows,
                                    std::span<std::uint8_t> out) const;
  // The numpy name of band `band`'s (0-based) stored type (band_value_type).
  std::string band_type(int band) const;
  // The size in bytes of band 1's stored type.
  std::size_t item_size() const;
  // The nodata value of band `band` (0-based), when it has one.
  std::optional<double> nodata(int band) const;
  // The same as a nodata value: exactly, for a band of a 64-bit integer type.
  std::optional<values::NodataValue> declared_nodata(int band) const;
  // GDAL's geotransform, when the file has one.
  std::optional<std::array<double, 6>> geotransform() const;

 private:
  void check_band(int band) const;
  // Whether band `band` (0-based) holds signed bytes (holds_signed_bytes).
  bool signed_bytes(int band) const;
  void read_rows_as(int band, std::int64_t first_row, std::int64_t rows, void* out, std::size_t size,
                    int gdal_type) const;

  std::string path_;
  void* handle_ = nullptr;  // GDALDatasetH
  std::int64_t width_ = 0, height_ = 0;
  int bands_ = 0;
};

// What every frame of a series shares with its first raster: the size, the
// geotransform (GDAL's order) and the CRS.
struct RasterGrid {
  std::string path;
  std::int64_t width = 0, height = 0;
  std::optional<std::array<double, 6>> geotransform;  // none: the file has none
  std::string crs_wkt;                                // "" when the file has none
  int control_points = 0;                             // RasterInfo::control_points
};
RasterGrid grid_of(const RasterInfo& info);

// The warning for a series whose first raster is georeferenced only by
// ground control points (as Sentinel-1 GRD products are delivered): they are
// not read, so the frames carry no CRS and no transform, and the remedy is a
// warp onto a grid (gdalwarp). Nothing for a raster with a geotransform or
// without control points. control_points_text is the sentence without its
// "Warning: ", for a plan's notes.
std::optional<std::string> control_points_line(const RasterGrid& first);
std::optional<std::string> control_points_text(const RasterGrid& first);

// The one rule by which a raster joins a series: ValueError naming its file
// and what differs from the first raster's grid, with both values -- its
// size ("'<path>' is 2x4 pixels; the first frame is 2x3"), its CRS ("'<path>'
// is in the CRS EPSG:32632; the first frame is in EPSG:32633", as same_crs
// compares them) or its geotransform ("'<path>' has the geotransform (...);
// the first frame has (...)"; two are equal when each element lies within
// 1e-9 times the larger magnitude, at least 1, of the other's). A raster
// georeferenced only by control points does not join a series whose first
// raster has a geotransform, nor the reverse: both messages name gdalwarp.
void check_same_grid(const RasterGrid& file, const RasterGrid& first);

// The affine transform (a, b, c, d, e, f) of a GDAL geotransform (c, a, b,
// f, d, e), the order the package's metadata and sources use.
std::array<double, 6> affine_of_geotransform(const std::array<double, 6>& geotransform) noexcept;

}  // namespace quorlib::raster
