// Folders of dated GeoTIFFs, one frame per date: listing by the date in the
// file name, pairing of leaf-area (LAI) and FPAR products, and assembly of
// the frames into one cube (T, H, W, C) with its nodata mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "raster/geotiff.hpp"
#include "raster/values.hpp"
#include "common/dates.hpp"
#include "json/json.hpp"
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
  // dates::LongerNumberNote of the dated names, in file order.
  std::optional<std::string> date_note;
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
// The warnings of a pairing: the dates left out for want of one product, and
// the further files of a product and date that were ignored.
std::vector<std::string> pair_plan_lines(const PairPlan& plan);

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
  // The first frame's ground control points when it has no geotransform
  // (RasterInfo::control_points): a file with a geotransform is then refused.
  int control_points = 0;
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
// nodata value (compared as stored), one the file's mask of the band marks
// invalid (GeoTiff::read_mask_window), not finite or outside the valid range
// is a gap of its band (NaN); a pixel is nodata (its values 0) when every
// band is a gap. Every file must be
// height x width (ValueError naming the file otherwise). Files are read in
// row windows, so a worker holds only a window of one band at a time.
CubeLoadReport load_cube(std::span<const FramePlan> frames, std::int64_t height, std::int64_t width,
                         const CubeLoadOptions& options, FloatValues out, std::span<std::uint8_t> nodata);
// The warning of a float16 load that overflowed, before it is loaded again as
// float32, and the line on a loaded cube.
std::string float16_overflow_line(std::int64_t overflowed);
std::string loaded_cube_line(std::int64_t frames, std::int64_t height, std::int64_t width, std::int64_t bands);

// ---------------------------------------------------------------- a folder load, planned

// The frames of a standard folder (every file holds the bands): its dated
// files, bands 0..n_bands-1 of each; when no name carries a date, every
// GeoTIFF in path order, spaced by dates::evenly_spaced_dates over the
// range given (`evenly_spaced` then, with a line saying so). The line naming
// the files skipped for want of a date otherwise. ValueError when the first
// file has fewer than n_bands bands (n_bands >= 1); a line saying how many of
// its bands are read when it has more.
struct FolderFrames {
  std::vector<FramePlan> frames;
  bool evenly_spaced = false;
  std::vector<std::string> lines;
};
FolderFrames standard_folder_frames(const FolderListing& listing, int n_bands,
                                    const std::optional<dates::DateTime>& start,
                                    const std::optional<dates::DateTime>& end);
// "Warning: <n> GeoTIFF file(s) without a date in the name were skipped.",
// or nothing when every name carries a date.
std::optional<std::string> skipped_undated_line(const FolderListing& listing);

// What a folder load is asked, besides its frames.
// The checks of a folder load's arguments, made before any file is read:
// ValueError "expected_bands must be at least 1", "scale_factor must be a
// finite number" and "year_range first year must not exceed its last".
void check_expected_bands(std::int64_t expected_bands);
void check_scale_factor(double scale_factor);
void check_year_range(std::pair<int, int> years);

struct FolderLoadRequest {
  std::string folder;
  std::vector<std::string> band_names;  // empty entries (or none): from the first file
  double scale_factor = 0.1;
  std::optional<std::pair<double, double>> valid_range;
  bool p99_removal = false;
  std::optional<dates::DateTime> start, end;  // the global date range
  bool evenly_spaced = false;                 // the frames' dates were spaced (standard_folder_frames)
  int workers = 1;
};

// A folder load decided before any pixel is read.
struct FolderLoadPlan {
  RasterInfo first;  // the first frame's first file
  std::int64_t T = 0, H = 0, W = 0, C = 0;
  std::vector<std::string> timestamps;  // format_timestamp of each frame's date
  // Each frame's normalised time (dates::series_times over the range given;
  // by default 2024-01-01 10:30 to 2025-01-01 10:30, and the first and last
  // date of evenly spaced frames), with the lines of clamped frames.
  dates::SeriesTimes times;
  // The request's values, with the first file's georeference (geotransform
  // and CRS), which every file must match: a file on another grid or in
  // another CRS is refused, naming it.
  CubeLoadOptions options;
  std::vector<std::string> band_names;  // the request's, else the first file's descriptions, else bands::file_band_name
  std::vector<std::vector<std::string>> files;  // per frame, the files it reads, in band order, each once
};
// A range whose start comes after its end (dates::check_date_range);
// FileNotFoundError "No dated GeoTIFF files found in '<folder>'." without
// frames; ValueError when the first file lacks a band the frames ask for;
// the refusals of the frames' times.
FolderLoadPlan plan_folder_load(std::span<const FramePlan> frames, const FolderLoadRequest& request);

// The folder layout a loader mode names: "velmira" and "velmira_lai_fpar"
// (exactly), every other mode the standard layout.
enum class FolderLayout { standard, velmira, velmira_pair };
FolderLayout folder_layout_of(std::string_view mode);
// The line announcing a layout's loader ("" for the standard one); the
// paired products need a tile name (ValueError otherwise).
std::string folder_layout_line(FolderLayout layout, const std::optional<std::string>& tile_name);

// The scale factor a folder load applies when its caller gives none, in
// every layout, and the line that says so when it is applied (a value of 300
// would load as 30 without a word).
inline constexpr double default_folder_scale_factor = 0.1;
std::string default_scale_factor_line();

// The loaders' metadata of a planned load, in their key order: the frames'
// timestamps and normalised times, the first file's georeference (its affine
// under both "transform" and "trans_matrix"), size and bounds, the scale,
// band names, type, the first band's nodata value, the valid range as a
// [vmin, vmax] pair, the 99th percentiles (with p99_removal), the product
// (when not empty) and the source files (a frame's one path, or the list of
// its paths).
json::Object folder_load_meta(const FolderLoadPlan& plan, const FolderLoadRequest& request,
                              const CubeLoadReport& report, std::string_view product);

// Where a folder load puts its cube: `mask` gives the (T, H, W) nodata flags
// once; `values` gives (T, H, W, C) values of a type, releasing any cube it
// gave before.
struct CubeBuffers {
  std::function<std::span<std::uint8_t>(std::int64_t frames, std::int64_t height, std::int64_t width)> mask;
  std::function<FloatValues(ValueType type, std::int64_t frames, std::int64_t height, std::int64_t width,
                            std::int64_t bands)>
      values;
};

struct FolderLoadResult {
  ValueType type = ValueType::float32;  // the element type the cube was loaded as
  json::Object meta;
  // The gaps (NaN values at valid pixels) that the load's warning lines counted.
  std::int64_t reported_gaps = 0;
};

// A folder load from start to end: the plan and its clamped-frame lines, the
// memory budget of the cube (checked before anything is allocated), the
// cube in `type` (a float16 cube whose values overflow is loaded again as
// float32 after the float16_overflow_line), the refusal of a cube without
// any observation (naming the folder), the observation warnings, and the
// loaded_cube_line. Lines go to `print`.
FolderLoadResult run_folder_load(std::span<const FramePlan> frames, const FolderLoadRequest& request,
                                 std::string_view product, ValueType type, const CubeBuffers& buffers,
                                 const std::function<void(const std::string&)>& print);

// numpy's percentile with linear interpolation, q in [0, 100], of values
// (reordered in place). NaN for no values.
double percentile_linear(std::span<double> values, double q);

}  // namespace quorlib::raster
