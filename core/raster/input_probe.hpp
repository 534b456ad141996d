// A description of a GeoTIFF input (one file, or a folder of files that are
// one frame each) from metadata only: the first file's size, bands, type and
// georeference, one date per frame from the file names, and the sizes on disk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "raster/value_sample.hpp"

namespace quorlib::raster {

struct ProbeInfo {
  std::string input_folder;              // the folder, or the parent of the file
  std::vector<std::string> input_files;  // absolute paths, in frame order
  std::int64_t height = 0, width = 0, frames = 0;
  std::int64_t n_bands = 0;
  std::string dtype;                     // numpy name of band 1's type
  std::vector<dates::DateTime> dates;    // one per file, never decreasing
  bool has_nodata = false;               // band 1 declares a nodata value
  std::optional<std::string> crs;        // WKT; absent when the file has none
  std::optional<std::array<double, 4>> bounds;  // (left, bottom, right, top)
  std::int64_t file_size_total = 0;
  std::vector<std::string> notes;        // how the dates were obtained; that the files carry a mask
  // The range of a bounded sample of valid stored values (value_sample.hpp);
  // absent when the sample found none.
  std::optional<double> sampled_min, sampled_max;
  // For a type that scales to reflectance: the sampled valid values, and how
  // many of them lie in [0, 1] after scaling.
  std::optional<std::int64_t> sampled_count, sampled_in_unit;
  // For a type with a saturated value (values::saturation_value): the
  // greatest sampled valid value below it; absent when there is none.
  std::optional<double> sampled_unsaturated_max;
  // Per band: the largest magnitude of its sampled valid values (nothing
  // for a band without one); empty when nothing was sampled.
  std::vector<std::optional<double>> sampled_band_largest;
  // The source scales its values itself: nothing was sampled.
  bool scaled_by_source = false;
  // The frames carry dates of their own; else `dates` are those the run
  // gives them (undated_frames), and no range is derived from them.
  bool dated = true;
};

// `path` made absolute with its links resolved (it need not exist).
std::string resolve_path(const std::string& path);

// True for a name whose extension (from the last dot that does not begin the
// name) is ".tif" or ".tiff" in any letter case.
bool has_tiff_extension(const std::string& name);

// The GeoTIFF files of an input, in path order: the file itself, or the
// ".tif"/".tiff" regular files directly in a folder. ValueError "<path>:
// expected .tif/.tiff" for another file; FileNotFoundError "No .tif/.tiff
// files found in <path>" for a folder without one and "<path> not found" for
// anything else.
struct TiffInput {
  std::string folder;              // the folder, or the parent of the file
  std::vector<std::string> files;  // absolute paths
};
TiffInput list_tiff_input(const std::string& path);

// The files of an input in frame order with one date each. Dates come from
// the file names; an undated file takes the date of the dated file before it
// in path order (the first dated file's when none is before it), and when no
// name carries a date every file gets dates::kPlaceholderDate in path order (`dated`
// false). Files are ordered by (date, lower-cased name, name). `notes` say
// how the dates were obtained. The date parser's errors propagate.
struct DatedSeries {
  std::string folder;
  std::vector<std::string> files;
  std::vector<dates::DateTime> dates;
  std::vector<std::string> notes;
  std::vector<bool> borrowed;  // per file: its name carried no date, it took a neighbour's
  bool dated = true;
  // dates::LongerNumberNote of the names, in file order (also one of `notes`).
  std::optional<std::string> date_note;
};
DatedSeries date_series(TiffInput input);
// date_series(list_tiff_input(path)).
DatedSeries list_dated_series(const std::string& path);

// The note of a probe whose files carry a mask of their own (is_file_mask).
std::string file_mask_note();

// Probes a GeoTIFF file or a folder of them (direct regular-file entries
// only). The file_mask_note when the first file carries a mask. ValueError "<path>: expected .tif/.tiff" for another file;
// FileNotFoundError "No .tif/.tiff files found in <path>" for a folder without
// one and "<path> not found" for anything else. The metadata come from the
// first file by path; a bounded sample of values is read from the first,
// middle and last frames. A folder without any dated name gets the dates
// of undated_frames. GDAL's errors on the first file and those of the date
// parser propagate.
ProbeInfo probe_input(const std::string& path);

// The extent (left, bottom, right, top) of a width x height raster under a
// GDAL geotransform, as grid_bounds gives it: a raster along the axes keeps
// its edges unreordered, a rotated one has the box around its four corners.
std::array<double, 4> raster_bounds(const std::array<double, 6>& geotransform, std::int64_t width,
                                    std::int64_t height) noexcept;

// The extent of a width x height raster under an affine transform in the
// package's order (a, b, c, d, e, f: x = a * col + b * row + c, y = d * col +
// e * row + f), as raster_bounds gives it.
std::array<double, 4> affine_bounds(const std::array<double, 6>& affine, std::int64_t width,
                                    std::int64_t height) noexcept;

// The dates a probe gives an opened source without any: `frames` dates one
// day apart from the placeholder (dates::evenly_spaced_dates), and its note.
struct UndatedFrames {
  std::vector<dates::DateTime> dates;
  std::string note;
};
UndatedFrames undated_frames(std::int64_t frames);

// The sizes of the files (links followed) added up; a file that cannot be
// looked up counts 0.
std::int64_t existing_files_size(const std::vector<std::string>& files) noexcept;

// What a probe learns of an opened tile source (any object with the source
// interface), converted at the boundary. The per-value members are read only
// for a source that does not scale its values itself.
struct SourceFacts {
  std::string path;  // the input, resolved
  std::int64_t frames = 0, height = 0, width = 0, bands = 0;
  std::string dtype;
  std::optional<std::vector<std::string>> files;   // the files the source lists
  bool dated = false;                              // the source gives its own dates
  std::optional<std::array<double, 6>> transform;  // (a, b, c, d, e, f), when it has six entries
  bool declares_nodata = false;
  bool scaled = false;                             // the source has scales of its own
  std::optional<double> nodata;
  std::optional<std::vector<std::optional<double>>> band_nodata;
  bool masked = false;                             // some file carries a mask of its own
};

// Stored values of one window of frame `frame`, laid out (rows, columns, bands).
using WindowReader = std::function<std::vector<float>(std::int64_t frame, const PixelWindow& window)>;
// The mask of such a window, laid out alike (1: the file's mask band marks
// the value invalid), or nothing where no band has one.
using MaskReader = std::function<std::vector<std::uint8_t>(std::int64_t frame, const PixelWindow& window)>;

// The probe of an opened source: its listed files (the input itself when it
// lists none; only listed files count towards the size on disk), the folder
// (the input when it is one, else its parent), the undated_frames dates and
// note when the source has no dates (`dates` stays empty when it has), the
// bounds under its transform, and for a source without scales of its own the
// range of a bounded sample read through `read` over the windows
// frame_sample_windows chooses in the sample_frames frames; the
// file_mask_note for a source whose files carry a mask. Each band's own
// nodata value holds when the source declares one per band, else the single
// one. The reader's errors propagate.
// The values `masks` marks (when given) are left out of the sample.
ProbeInfo describe_source(const SourceFacts& source, const WindowReader& read, const MaskReader& masks = {});

}  // namespace quorlib::raster
