// Folders of dated GeoTIFFs, one frame per date: listing by the date in the
// file name, pairing of leaf-area (LAI) and FPAR products, and assembly of
// the frames into one cube (T, H, W, C) with its nodata mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "raster/values.hpp"
#include "common/dates.hpp"
#include "values/observation.hpp"

namespace quorlib::raster {

struct DatedFile {
  std::string path;
  std::string name;  // file name
  dates::DateTime date;
};

struct FolderListing {
  std::vector<DatedFile> files;     // by date, then by name
  std::vector<std::string> undated;  // GeoTIFF names without a date
  std::vector<std::string> undated_paths;  // their paths, in path order
};

// The ".tif" / ".tiff" files (any letter case) of a folder, or of its whole
// tree when `recursive`. FileNotFoundError when the folder does not exist.
FolderListing list_dated_rasters(const std::string& folder, bool recursive);

// Where one band of a frame comes from.
struct BandSource {
  std::string path;
  int band = 0;  // 0-based band of that file
};

struct FramePlan {
  dates::DateTime date;
  std::vector<BandSource> bands;  // one per cube band
};

// A GeoTIFF holds at most this many bands (its band count is a 16-bit field).
inline constexpr int kMaxRasterBands = 65535;

// One frame per file, bands 0..n_bands-1 of it. ValueError unless n_bands is
// in [1, kMaxRasterBands].
std::vector<FramePlan> single_file_frames(const std::vector<DatedFile>& files, int n_bands);

struct PairPlan {
  std::vector<FramePlan> frames;  // bands: LAI, then FPAR
  std::int64_t unpaired = 0;      // dates with only one of the two products
  std::int64_t duplicates = 0;    // further files of a product and date (the first by name is used)
};

// Pairs the LAI and FPAR files of one tile by date. A file belongs to the
// tile when its name contains `tile` (letter case ignored; an empty tile
// matches every file), to FPAR when its name contains "FPAR", else to LAI
// when it contains "LAI". With a year range [first, last], other years are
// left out.
PairPlan pair_lai_fpar(const std::vector<DatedFile>& files, const std::string& tile,
                       std::optional<std::pair<int, int>> year_range);

struct CubeLoadOptions {
  double scale_factor = 1.0;
  // (vmin, vmax) in physical units; values outside are gaps of their band.
  std::optional<std::pair<double, double>> valid_range;
  // Values above each band's 99th percentile (over all valid values) are
  // clipped to it.
  bool p99_removal = false;
  int workers = 1;
  // The first frame's georeferencing: every file must have the same
  // (ValueError naming the file otherwise). Not checked when absent.
  std::optional<std::array<double, 6>> geotransform;
  // The first frame's CRS (WKT, "" for none): every file must be in the same
  // one (raster::same_crs; ValueError naming the file and both otherwise).
  // Not checked when absent.
  std::optional<std::string> crs;
};

// ValueError naming the size when a cube of T x H x W x C values of
// `value_size` bytes and its T x H x W nodata flags would exceed the memory
// budget (or overflow).
void check_cube_budget(std::int64_t frames, std::int64_t height, std::int64_t width, std::int64_t bands,
                       std::size_t value_size);

struct CubeLoadReport {
  // Finite physical values that the output element type cannot hold (they
  // overflowed to infinity): the caller should load into a wider type.
  std::int64_t overflowed = 0;
  // Values the valid range made gaps.
  std::int64_t out_of_range = 0;
  std::vector<double> p99;  // per band, when p99_removal
  values::ObservationCounts counts;  // every value under its cause
};

// Reads every frame into `out` ((T, H, W, C) values) and `nodata` ((T, H, W)
// flags) by the observation rule (values/observation.hpp): a value is the
// stored number times the scale factor; one equal to its band's declared
// nodata value (compared as stored), not finite or outside the valid range
// is a gap of its band (NaN); a pixel is nodata (its values 0) when every
// band is a gap. Every file must be
// height x width (ValueError naming the file otherwise). Files are read in
// row windows, so a worker holds only a window of one band at a time.
CubeLoadReport load_cube(std::span<const FramePlan> frames, std::int64_t height, std::int64_t width,
                         const CubeLoadOptions& options, FloatValues out, std::span<std::uint8_t> nodata);

// numpy's percentile with linear interpolation, q in [0, 100], of values
// (reordered in place). NaN for no values.
double percentile_linear(std::span<double> values, double q);

}  // namespace quorlib::raster
