/*
 * Turns a folder of dated GeoTIFFs into one cube of values with nodata flags and metadata. A
 * listing is sorted by date and made into FramePlans, either one per file or one per pair of
 * products, and those plans are all that the loading half knows of the folder. run_folder_load
 * drives the rest: plan_folder_load fixes sizes, times, names and the expected grid from the first
 * file, the budget is checked, buffers are requested, and load_cube fills them. Inside load_cube
 * the frames are split among workers, and each frame is opened, checked against the first grid and
 * read in windows of rows. Workers share the output, the flags and the list of counts without
 * locks, because each frame writes its own part of them. Frames must arrive in date order where
 * the plan takes a default range from the first and last of them.
 */
#include "raster/raster_folder.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "common/band_names.hpp"
#include "common/errors.hpp"
#include "raster/crs_text.hpp"
#include "raster/declared_scaling.hpp"
#include "raster/geotiff.hpp"
#include "raster/input_probe.hpp"
#include "raster/time_axis.hpp"
#include "common/checked.hpp"
#include "common/thread_pool.hpp"
#include "json/json.hpp"
#include "values/observation.hpp"

namespace fs = std::filesystem;

namespace quorlib::raster {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for non-ASCII bytes of a file name.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Compares the tail of the upper-cased name. The name must be longer than the suffix, so "a.tif"
// matches (5 characters against 4) while a file named just ".tif" does not.
bool is_geotiff_name(const std::string& name) {
  const std::string u = upper(name);
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return u.size() > n && u.compare(u.size() - n, n, suffix) == 0;
  };
  return ends(".TIF") || ends(".TIFF");
}

// Shared by the flat and the recursive directory iterator. Directory order is unspecified, so the
// entries gathered here have no useful order until list_dated_rasters sorts them.
template <class It>
void collect(It it, FolderListing& out) {
  for (const fs::directory_entry& e : it) {
    // With the error code overload, an entry whose status cannot be read counts as not regular and
    // is skipped instead of ending the listing with an exception.
    std::error_code ec;
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    if (!is_geotiff_name(name)) continue;
    if (const auto date = dates::extract_date_from_filename(name))
      out.files.push_back({e.path().string(), name, *date});
    else {
      out.undated.push_back(name);
      out.undated_paths.push_back(e.path().string());
    }
  }
}

}  // namespace

FolderListing list_dated_rasters(const std::string& folder, bool recursive) {
  std::error_code ec;
  // The error code keeps is_directory from throwing: a path that is missing, is a plain file or
  // cannot be examined ends in the same FileNotFoundError.
  if (!fs::is_directory(folder, ec)) throw FileNotFoundError("No such folder: '" + folder + "'");
  FolderListing out;
  if (recursive)
    collect(fs::recursive_directory_iterator(folder), out);
  else
    collect(fs::directory_iterator(folder), out);
  // The path breaks ties between equal dates, so the result does not depend on the order the
  // directory was walked in. pair_lai_fpar relies on this order when it keeps the first file of a
  // product and date.
  std::sort(out.files.begin(), out.files.end(), [](const DatedFile& a, const DatedFile& b) {
    return a.date != b.date ? a.date < b.date : a.path < b.path;
  });
  std::sort(out.undated.begin(), out.undated.end());
  std::sort(out.undated_paths.begin(), out.undated_paths.end());
  dates::LongerNumberNote note;
  for (const DatedFile& f : out.files) note.add(f.name, *dates::date_of_name(f.name));
  out.date_note = note.text();
  return out;
}

std::vector<FramePlan> single_file_frames(const std::vector<DatedFile>& files, int n_bands) {
  // Checked before the loop, so a bad band count is refused even when the list of files is empty.
  if (n_bands < 1 || n_bands > kMaxRasterBands)
    throw ValueError("a GeoTIFF holds 1 to " + std::to_string(kMaxRasterBands) + " bands, not " +
                     std::to_string(n_bands));
  std::vector<FramePlan> frames;
  frames.reserve(files.size());
  for (const DatedFile& f : files) {
    // With n_bands = 3, a file a.tif gives the sources (a.tif, 0), (a.tif, 1), (a.tif, 2). They
    // are adjacent and share one path, which lets load_frame open the file once.
    FramePlan p{f.date, {}};
    for (int b = 0; b < n_bands; ++b) p.bands.push_back({f.path, b});
    frames.push_back(std::move(p));
  }
  return frames;
}

// Fills a map from date to a (LAI, FPAR) pair of pointers, then turns complete pairs into frames.
// The map keeps its keys sorted, so frames come out in ascending date order. For example, two LAI
// files and one FPAR file of one date plus a lone LAI file of another give one frame, one
// duplicate and one unpaired date.
PairPlan pair_lai_fpar(const std::vector<DatedFile>& files, const std::string& tile,
                       std::optional<std::pair<int, int>> year_range) {
  const std::string tile_u = upper(tile);
  // The pointers refer to elements of `files`, which must not change while the map is in use; the
  // plan itself holds copies of the paths.
  std::map<dates::DateTime, std::pair<const DatedFile*, const DatedFile*>> by_date;
  PairPlan plan;
  for (const DatedFile& f : files) {  // by date then name, so the first by name wins
    const std::string name = upper(f.name);
    // Files dropped by the tile, the year range or the product name leave before the map is
    // touched, so they count neither as duplicates nor as unpaired dates.
    if (!tile_u.empty() && name.find(tile_u) == std::string::npos) continue;
    if (year_range && (f.date.year < year_range->first || f.date.year > year_range->second)) continue;
    // FPAR is tested first, so a name that contains both words, such as a combined product prefix
    // followed by the layer name, is taken as FPAR.
    const bool fpar = name.find("FPAR") != std::string::npos;
    const bool lai = !fpar && name.find("LAI") != std::string::npos;
    if (!fpar && !lai) continue;
    // operator[] creates a missing entry with both pointers null, and null is what marks a product
    // as not yet seen for the date.
    auto& slot = by_date[f.date];
    // A reference to the pointer inside the map, so that the assignment below fills the slot and
    // not a local copy.
    const DatedFile*& target = fpar ? slot.second : slot.first;
    if (target)
      ++plan.duplicates;
    else
      target = &f;
  }
  for (const auto& [date, pair] : by_date) {
    if (!pair.first || !pair.second) {
      ++plan.unpaired;
      continue;
    }
    // Order matters: the first source becomes cube band 0 (LAI) and the second cube band 1 (FPAR).
    // Band 0 of each file is read.
    plan.frames.push_back(FramePlan{date, {{pair.first->path, 0}, {pair.second->path, 0}}});
  }
  return plan;
}

// Finds the two ranks around the wanted position by partial selection instead of a full sort. For
// {10, 20, 30, 40} and q = 99, pos = 0.99 * 3 = 2.97, so lo = 2, t = 0.97, a = 30, b = 40 and the
// result is 40 - 10 * 0.03 = 39.7. The values must not include NaN, which has no place in the
// ordering; load_typed filters with isfinite first.
double percentile_linear(std::span<double> values, double q) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double pos = q / 100.0 * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const double t = pos - static_cast<double>(lo);
  // Afterwards the element at lo has its sorted rank and nothing behind it is smaller, so the next
  // rank is simply the minimum of the tail.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
  const double a = values[lo];
  // At q = 100, or with a single value, there is no following rank, and the search for a minimum
  // below would have an empty range.
  if (lo + 1 >= n || t == 0.0) return a;
  const double b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
  const double d = b - a;
  // Interpolates from the nearer end, as numpy does, so that rounding agrees with it.
  return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

namespace {

// Raw values read at once per worker, at most (one row at the least).
constexpr std::int64_t kWindowBytes = std::int64_t{4} << 20;

// Every file of a frame joins the series' grid (check_same_grid); what the
// options leave absent is not checked.
void check_georeferencing(const GeoTiff& file, const std::string& path, std::int64_t H, std::int64_t W,
                          const CubeLoadOptions& opt) {
  // Builds the expected grid from H, W and the options, and compares the file's own grid with it.
  // What the options lack is filled in from the file itself, so that part compares equal.
  const RasterInfo info = file.info();
  RasterGrid here = grid_of(info);
  here.path = path;
  RasterGrid first{path, W, H, opt.geotransform, opt.crs.value_or(info.crs_wkt), opt.control_points};
  // Only done without control points. When the first frame has control points, the expected
  // geotransform stays empty, so that a file which does have one differs from it.
  if (!opt.geotransform && opt.control_points == 0) first.geotransform = here.geotransform;
  check_same_grid(here, first);
}

// The bands of each window of rows read side by side as Raw values, then
// decided by the observation rule (in double).
template <class Raw, class T>
values::ObservationCounts observe_rows(const FramePlan& frame, const std::vector<GeoTiff>& files,
                                       std::span<const std::size_t> file_of, const values::ObservationRules& rules,
                                       std::int64_t H, std::int64_t W, std::int64_t window_rows, T* out,
                                       std::uint8_t* nodata, std::vector<Raw>& buffer, std::vector<Raw>& plane) {
  // Values are gathered pixel by pixel with their C bands adjacent, because the rule decides on a
  // whole pixel as well as on each band.
  const auto C = static_cast<std::int64_t>(frame.bands.size());
  // The bands whose file carries a mask for them: its invalid pixels are gaps of the band.
  std::vector<bool> band_masked(static_cast<std::size_t>(C));
  for (std::int64_t c = 0; c < C; ++c)
    band_masked[static_cast<std::size_t>(c)] =
        files[file_of[static_cast<std::size_t>(c)]].has_mask(frame.bands[static_cast<std::size_t>(c)].band);
  const bool any_mask = std::find(band_masked.begin(), band_masked.end(), true) != band_masked.end();
  std::vector<std::uint8_t> masked, mask_plane;
  values::ObservationCounts counts;
  for (std::int64_t row0 = 0; row0 < H; row0 += window_rows) {
    // The last window may be shorter: with H = 1000 and window_rows = 300 the windows hold 300,
    // 300, 300 and 100 rows.
    const std::int64_t rows = std::min(window_rows, H - row0);
    const std::int64_t n = rows * W;
    // Resized for each window, since the whole buffer is handed to the rule and must hold exactly
    // n * C values. Capacity is kept, so later windows and frames rarely allocate.
    buffer.resize(static_cast<std::size_t>(n * C));
    plane.resize(static_cast<std::size_t>(n));
    if (any_mask) {
      // Zeroed for each window so that bands without a mask read as unmasked; only bands that have
      // one are written below. Without any mask the vector stays empty and is passed on so.
      masked.assign(static_cast<std::size_t>(n * C), 0);
      mask_plane.resize(static_cast<std::size_t>(n));
    }
    for (std::int64_t c = 0; c < C; ++c) {
      const GeoTiff& file = files[file_of[static_cast<std::size_t>(c)]];
      const int band = frame.bands[static_cast<std::size_t>(c)].band;
      file.read_rows(band, row0, rows, std::span<Raw>(plane));
      // Interleaves one band into the pixel order: with C = 2, pixel 3 of band 1 goes to index 3 *
      // 2 + 1 = 7.
      for (std::int64_t q = 0; q < n; ++q)
        buffer[static_cast<std::size_t>(q * C + c)] = plane[static_cast<std::size_t>(q)];
      if (!band_masked[static_cast<std::size_t>(c)]) continue;
      file.read_mask_window(band, 0, row0, W, rows, mask_plane);
      for (std::int64_t q = 0; q < n; ++q)
        masked[static_cast<std::size_t>(q * C + c)] = mask_plane[static_cast<std::size_t>(q)];
    }
    // The output offsets advance with row0, by W * C values and W flags per row, so each window
    // fills its own stretch of the frame.
    counts.add(values::observe<Raw, T, double>(
        buffer, C, rules, std::span<T>(out + row0 * W * C, static_cast<std::size_t>(n * C)),
        std::span<std::uint8_t>(nodata + row0 * W, static_cast<std::size_t>(n)), {}, masked));
  }
  return counts;
}

// One frame: the bands of each window of rows are read side by side, then
// the observation rule decides, per value, what is observed. Bands of a
// 64-bit integer type (all of one such type) are read as stored, so that
// their values meet their nodata value exactly; any others as float64. Each
// band's nodata value is taken as the band's stored type holds it.
template <class T>
values::ObservationCounts load_frame(const FramePlan& frame, std::int64_t H, std::int64_t W,
                                     const CubeLoadOptions& opt, T* out, std::uint8_t* nodata,
                                     std::vector<double>& buffer, std::vector<double>& plane) {
  // Opens the frame's files, collects one set of rules per band, and then picks the type the
  // values are read in.
  const std::int64_t P = H * W;
  const auto C = static_cast<std::int64_t>(frame.bands.size());
  // The same mask comes back when run_folder_load repeats a load in float32, so flags of the
  // earlier pass are cleared first.
  std::fill(nodata, nodata + P, std::uint8_t{0});
  // Each value is counted as 8 bytes, the width of both double and the 64-bit integers. With W =
  // 1000 and C = 4 a row takes 32000 bytes, and 4194304 / 32000 gives 131 rows. The inner maxima
  // keep the divisor above zero and the clamp's limits in order for empty sizes.
  const std::int64_t window_rows = std::clamp<std::int64_t>(
      kWindowBytes / (std::max<std::int64_t>(1, W) * std::max<std::int64_t>(1, C) * 8), 1, std::max<std::int64_t>(1, H));
  std::vector<GeoTiff> files;  // one per band, shared by the bands of one file
  std::vector<std::size_t> file_of(static_cast<std::size_t>(C));
  values::ObservationRules rules;
  rules.scale = {opt.scale_factor};
  rules.valid_range = opt.valid_range;
  std::string stored;  // the bands' one stored type, or ""
  for (std::int64_t c = 0; c < C; ++c) {
    const BandSource& src = frame.bands[static_cast<std::size_t>(c)];
    // Only the previous band's path is compared: sources A, A, B give file_of 0, 0, 1, while A, B,
    // A opens A twice, with the same values read. The grid is checked once per opening, before any
    // pixels are read.
    if (c == 0 || src.path != frame.bands[static_cast<std::size_t>(c - 1)].path) {
      files.emplace_back(src.path);
      const GeoTiff& file = files.back();
      check_georeferencing(file, src.path, H, W, opt);
    }
    file_of[static_cast<std::size_t>(c)] = files.size() - 1;
    const GeoTiff& file = files.back();
    // Must come before the band's type and nodata value are asked for. The message counts bands
    // from 1, the sources from 0.
    if (src.band >= file.band_count())
      throw ValueError("'" + src.path + "' has " + std::to_string(file.band_count()) + " band(s); band " +
                       std::to_string(src.band + 1) + " is needed");
    const std::string type = file.band_type(src.band);
    // Compared as the band's own type holds its nodata value, whatever type the values are read in.
    const auto nd = file.declared_nodata(src.band);
    const auto held = nd ? values::stored_nodata(*nd, type) : std::nullopt;
    // An entry is added even when the band has no nodata value, so that index c keeps meaning band
    // c.
    rules.nodata.push_back(held ? std::vector<values::NodataValue>{*held} : std::vector<values::NodataValue>{});
    // The type survives only while every band agrees: int64, int64 stays int64, but int64, uint8
    // becomes "" and a later band does not bring it back.
    stored = c == 0 ? type : stored == type ? stored : std::string();
    rules.saturated.push_back(values::saturation_value(type));
  }
  // A double holds every integer only up to 2^53; 9007199254740993 would be read as
  // 9007199254740992 and could match or miss a nodata value wrongly.
  if (stored == "int64" || stored == "uint64") {
    // The argument serves only for its type, which selects Raw. These reads need buffers of their
    // own, since the worker's reusable ones hold doubles.
    const auto wide = [&](auto zero) {
      std::vector<decltype(zero)> raw, one;
      return observe_rows(frame, files, file_of, rules, H, W, window_rows, out, nodata, raw, one);
    };
    return stored == "int64" ? wide(std::int64_t{0}) : wide(std::uint64_t{0});
  }
  return observe_rows(frame, files, file_of, rules, H, W, window_rows, out, nodata, buffer, plane);
}

template <class T>
CubeLoadReport load_typed(std::span<const FramePlan> frames, std::int64_t H, std::int64_t W,
                          const CubeLoadOptions& opt, std::span<T> out, std::span<std::uint8_t> nodata) {
  // Checks that the frames and buffers fit together, loads the frames in parallel, then merges the
  // counts and clips if asked. The size checks must come first, as the workers compute raw
  // pointers into the buffers.
  const auto T_ = static_cast<std::int64_t>(frames.size());
  const std::int64_t C = frames.empty() ? 0 : static_cast<std::int64_t>(frames.front().bands.size());
  for (const FramePlan& f : frames)
    if (static_cast<std::int64_t>(f.bands.size()) != C) throw ValueError("frames differ in band count");
  if (static_cast<std::int64_t>(out.size()) != T_ * H * W * C || static_cast<std::int64_t>(nodata.size()) != T_ * H * W)
    throw ValueError("cube buffers do not match the frames");
  // One slot per frame, so workers never write the same element; the slots are added up after all
  // of them have finished.
  std::vector<values::ObservationCounts> counts(frames.size());
  // No more workers than frames, and at least one even when there are no frames or the option is
  // zero or negative.
  const int workers = std::max(1, std::min<int>(opt.workers, static_cast<int>(std::max<std::int64_t>(1, T_))));
  const auto slices = threads::even_slices(T_, workers);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    // Created once per slice and reused from frame to frame, so concurrent slices do not share
    // scratch memory.
    std::vector<double> buffer, plane;
    for (std::int64_t t = slices[static_cast<std::size_t>(k)].first; t < slices[static_cast<std::size_t>(k)].second; ++t)
      counts[static_cast<std::size_t>(t)] = load_frame(frames[static_cast<std::size_t>(t)], H, W, opt,
                                                       out.data() + t * H * W * C, nodata.data() + t * H * W, buffer, plane);
  });
  CubeLoadReport report;
  report.counts.observed_per_band.assign(static_cast<std::size_t>(C), 0);
  for (const values::ObservationCounts& c : counts) report.counts.add(c);
  // Only a Half load reports overflow here, which is why a float32 load does not ask the caller
  // for another pass.
  report.overflowed = std::is_same_v<T, Half> ? report.counts.beyond_type : 0;
  report.out_of_range = report.counts.out_of_range;
  // An overflowed float16 cube is not clipped: its large values have become infinite, and
  // run_folder_load replaces it with a float32 cube on which this step runs.
  if (opt.p99_removal && report.overflowed == 0) {
    const std::int64_t P = T_ * H * W;
    // Each band gets one percentile over all frames together, not one per frame. The band's values
    // are copied out as doubles, so this step needs extra memory of up to 8 bytes per pixel of the
    // series.
    for (std::int64_t c = 0; c < C; ++c) {
      std::vector<double> vals;
      for (std::int64_t p = 0; p < P; ++p)
        if (!nodata[static_cast<std::size_t>(p)]) {
          const double v = load_double(out[static_cast<std::size_t>(p * C + c)]);
          if (std::isfinite(v)) vals.push_back(v);  // gaps hold no value
        }
      // Reorders the copy only; the cube keeps its order.
      const double q = percentile_linear(vals, 99.0);
      report.p99.push_back(q);
      // A band without values has its NaN recorded already, so that p99 keeps one entry per band,
      // and there is nothing to clip.
      if (std::isnan(q)) continue;
      const T cap = narrow<T>(q);
      for (std::int64_t p = 0; p < P; ++p) {
        T& v = out[static_cast<std::size_t>(p * C + c)];
        // Compared in double with the unrounded percentile. NaN gaps fail the comparison and stay
        // gaps.
        if (!nodata[static_cast<std::size_t>(p)] && load_double(v) > q) v = cap;
      }
    }
  }
  return report;
}

}  // namespace

void check_cube_budget(std::int64_t frames, std::int64_t height, std::int64_t width, std::int64_t bands,
                       std::size_t value_size) {
  // Refused first, because two negative sizes could multiply to a plausible positive one.
  if (frames < 0 || height < 0 || width < 0 || bands < 0) throw ValueError("cube sizes must not be negative");
  const std::string what = "a cube of " + std::to_string(frames) + " x " + std::to_string(height) + " x " +
                           std::to_string(width) + " x " + std::to_string(bands) + " values";
  // One byte per pixel for the flags. A 10 x 1000 x 1000 x 4 cube of 4-byte values needs 160000000
  // bytes for values and 10000000 for flags, 170000000 in total.
  const std::int64_t flags = checked_size({frames, height, width}, what);
  const std::int64_t values = checked_size({frames, height, width, bands, static_cast<std::int64_t>(value_size)}, what);
  const auto total = checked_add(values, flags);
  if (!total) throw ValueError(what + " is too large: its size overflows");
  require_within_budget(*total, "loading " + what);
}

CubeLoadReport load_cube(std::span<const FramePlan> frames, std::int64_t height, std::int64_t width,
                         const CubeLoadOptions& options, FloatValues out, std::span<std::uint8_t> nodata) {
  // The span held by the variant decides the element type, so load_typed is instantiated once per
  // type FloatValues can hold.
  return std::visit([&](auto o) { return load_typed(frames, height, width, options, o, nodata); }, out);
}

// ---------------------------------------------------------------- a folder load, planned

FolderFrames standard_folder_frames(const FolderListing& listing, int n_bands,
                                    const std::optional<dates::DateTime>& start,
                                    const std::optional<dates::DateTime>& end) {
  // A single dated name is enough to use dates from names: the undated files are then skipped with
  // a warning, and even spacing applies only when no name has a date.
  FolderFrames out;
  std::vector<DatedFile> files = listing.files;
  if (files.empty() && !listing.undated_paths.empty()) {
    // No name carries a date: the files in path order, spaced evenly.
    const auto spaced =
        dates::evenly_spaced_dates(static_cast<std::int64_t>(listing.undated_paths.size()), start, end);
    for (std::size_t i = 0; i < spaced.size(); ++i)
      files.push_back({listing.undated_paths[i], listing.undated[i], spaced[i]});
    out.evenly_spaced = true;
    out.lines.push_back("Warning: no GeoTIFF file name carries a date; the " + std::to_string(spaced.size()) +
                        " frame(s) are spaced evenly from " + spaced.front().to_string() + " to " +
                        spaced.back().to_string() + ", in path order.");
  } else if (const auto line = skipped_undated_line(listing)) {
    out.lines.push_back(*line);
  }
  if (listing.date_note) out.lines.push_back("Note: " + *listing.date_note);
  if (!files.empty()) {  // the first file tells how many bands there are, before any are planned
    // Only the first file is examined here; load_frame checks the band count of the others when it
    // opens them.
    const RasterInfo first = read_raster_info(files.front().path);
    if (n_bands > first.band_count)
      throw ValueError("'" + first.path + "' has " + std::to_string(first.band_count) + " band(s); " +
                       std::to_string(n_bands) + " expected");
    if (first.band_count > n_bands)
      out.lines.push_back("Warning: reading " + std::to_string(n_bands) + " of the " +
                          std::to_string(first.band_count) + " bands of each file (expected_bands=" +
                          std::to_string(n_bands) + ").");
  }
  // Also called with an empty list, so n_bands is still checked against its range; the absence of
  // frames is refused later, by plan_folder_load.
  out.frames = single_file_frames(files, n_bands);
  return out;
}

std::vector<std::string> pair_plan_lines(const PairPlan& plan) {
  std::vector<std::string> lines;
  if (plan.unpaired)
    lines.push_back("Warning: " + std::to_string(plan.unpaired) + " date(s) with only one of LAI and FPAR were skipped.");
  if (plan.duplicates)
    lines.push_back("Warning: " + std::to_string(plan.duplicates) +
                    " further file(s) of a product and date were ignored.");
  return lines;
}

std::string float16_overflow_line(std::int64_t overflowed) {
  return "Warning: " + std::to_string(overflowed) + " value(s) exceed the float16 range; the cube is loaded as float32.";
}

std::string loaded_cube_line(std::int64_t frames, std::int64_t height, std::int64_t width, std::int64_t bands) {
  return ">>> Loaded " + std::to_string(frames) + " frame(s) of " + std::to_string(height) + " x " +
         std::to_string(width) + " pixels, " + std::to_string(bands) + " band(s) <<<";
}

std::optional<std::string> skipped_undated_line(const FolderListing& listing) {
  if (listing.undated.empty()) return std::nullopt;
  return "Warning: " + std::to_string(listing.undated.size()) +
         " GeoTIFF file(s) without a date in the name were skipped.";
}

FolderLoadPlan plan_folder_load(std::span<const FramePlan> frames, const FolderLoadRequest& request) {
  // The range and the presence of frames are checked before anything below calls front() or
  // back().
  dates::check_date_range(request.start, request.end);
  if (frames.empty()) throw FileNotFoundError("No dated GeoTIFF files found in '" + request.folder + "'.");
  FolderLoadPlan plan;
  // Dates and normalised times, decided before any pixel is read. Evenly
  // spaced dates without a range are normalised over their own span.
  std::vector<dates::SeriesFrame> series;
  for (const FramePlan& f : frames) {
    plan.timestamps.push_back(format_timestamp(f.date));
    // Takes the first source of every frame, so a frame must have at least one band.
    series.push_back({f.date, f.bands.front().path, false, -1});
  }
  plan.T = static_cast<std::int64_t>(frames.size());
  // A date given in the request wins on each side separately: for evenly spaced frames with only a
  // start given, the end still comes from the last frame. front() and back() are the earliest and
  // latest dates only because the frames are in date order.
  const dates::DateTime start = request.start.value_or(request.evenly_spaced ? frames.front().date
                                                                             : dates::kDefaultGlobalStart);
  const dates::DateTime end =
      request.end.value_or(request.evenly_spaced ? frames.back().date : dates::kDefaultGlobalEnd);
  plan.times = dates::series_times(series, start, end);

  plan.first = read_raster_info(frames.front().bands.front().path);
  const RasterInfo& info = plan.first;
  plan.C = static_cast<std::int64_t>(frames.front().bands.size());
  // Every band of the first frame is measured against the first file, whichever file it comes
  // from. load_frame repeats the check against each band's own file.
  for (const BandSource& b : frames.front().bands)
    if (b.band >= info.band_count)
      throw ValueError("'" + info.path + "' has " + std::to_string(info.band_count) + " band(s); " +
                       std::to_string(plan.C) + " expected");
  plan.H = info.height;
  plan.W = info.width;

  CubeLoadOptions& opt = plan.options;
  opt.scale_factor = request.scale_factor;
  opt.valid_range = request.valid_range;
  opt.p99_removal = request.p99_removal;
  opt.workers = request.workers;
  // Left absent when the file has none, so that check_georeferencing turns to the control points.
  // The CRS is set even when empty, so it is compared for every file.
  if (info.has_geotransform) opt.geotransform = info.geotransform;
  opt.control_points = info.control_points;
  opt.crs = info.crs_wkt;

  for (std::int64_t c = 0; c < plan.C; ++c) {
    const auto k = static_cast<std::size_t>(c);
    // Falls through three sources for each band. With three bands, requested names {"red", ""} and
    // descriptions {"B1", "B2"}, the names are "red", "B2" and file_band_name(2).
    std::string name = k < request.band_names.size() ? request.band_names[k] : "";
    if (name.empty() && k < info.band_descriptions.size()) name = info.band_descriptions[k];
    if (name.empty()) name = bands::file_band_name(k);
    plan.band_names.push_back(std::move(name));
  }
  for (const FramePlan& f : frames) {
    std::vector<std::string> paths;
    // Drops repeats of neighbouring bands, the same rule by which load_frame shares an open file:
    // bands from A, A, B list A, B.
    for (const BandSource& b : f.bands)
      if (paths.empty() || paths.back() != b.path) paths.push_back(b.path);
    plan.files.push_back(std::move(paths));
  }
  return plan;
}

namespace {

// Callers name T explicitly, because it cannot be deduced through the conversion of a vector or
// array to a span.
template <class T>
json::Array array_of(std::span<const T> items) {
  json::Array out;
  for (const T& x : items) out.emplace_back(x);
  return out;
}

}  // namespace

void check_expected_bands(std::int64_t expected_bands) {
  if (expected_bands < 1) throw ValueError("expected_bands must be at least 1");
}

void check_scale_factor(double scale_factor) {
  // Rejects NaN and both infinities; zero and negative factors pass.
  if (!std::isfinite(scale_factor)) throw ValueError("scale_factor must be a finite number");
}

void check_year_range(std::pair<int, int> years) {
  // Equal years pass and select that single year, since both ends are inclusive in pair_lai_fpar.
  if (years.first > years.second) throw ValueError("year_range first year must not exceed its last");
}

FolderLayout folder_layout_of(std::string_view mode) {
  if (mode == "velmira") return FolderLayout::velmira;
  if (mode == "velmira_lai_fpar") return FolderLayout::velmira_pair;
  return FolderLayout::standard;
}

std::string default_scale_factor_line() {
  // The text spells out 0.1 and the example 300 to 30, so changing the constant without the text
  // stops the build.
  static_assert(default_folder_scale_factor == 0.1, "the line names the default");
  return "Note: load_dataset_folder multiplies the values it loads by its default scale_factor=0.1 (a value of 300 "
         "loads as 30); pass scale_factor=1.0 to load the values as stored.";
}

std::string folder_layout_line(FolderLayout layout, const std::optional<std::string>& tile_name) {
  switch (layout) {
    case FolderLayout::velmira:
      return ">>> Using Velmira Loader Mode <<<";
    case FolderLayout::velmira_pair:
      // Only an absent name is refused; an empty one passes, and pair_lai_fpar then matches every
      // file.
      if (!tile_name) throw ValueError("Mode 'velmira_lai_fpar' requires 'tile_name' to be specified.");
      return ">>> Using Velmira Pair Loader (LAI + FPAR) for Tile " + *tile_name + " <<<";
    case FolderLayout::standard:
      break;
  }
  return {};
}

json::Object folder_load_meta(const FolderLoadPlan& plan, const FolderLoadRequest& request,
                              const CubeLoadReport& report, std::string_view product) {
  const RasterInfo& info = plan.first;
  const std::array<double, 6> affine = affine_of_geotransform(info.geotransform);
  json::Array files;
  // A frame read from one file is recorded as a plain string, one read from several as a list, so
  // readers of the metadata must accept both forms.
  for (const auto& paths : plan.files)
    files.emplace_back(paths.size() == 1 ? json::Value(paths.front())
                                         : json::Value(array_of<std::string>(paths)));
  const auto& range = plan.options.valid_range;
  json::Object meta;
  meta.set("timestamps", array_of<std::string>(plan.timestamps));
  meta.set("t_norms", array_of<double>(plan.times.t));
  meta.set("crs", info.crs_wkt);
  meta.set("transform", array_of<double>(affine));
  meta.set("trans_matrix", array_of<double>(affine));
  meta.set("width", info.width);
  meta.set("height", info.height);
  meta.set("n_bands", plan.C);
  meta.set("bounds", array_of<double>(raster_bounds(info.geotransform, info.width, info.height)));
  meta.set("scale_factor", request.scale_factor);
  meta.set("add_offset", 0.0);
  meta.set("band_names", array_of<std::string>(plan.band_names));
  // The stored type of the first file, not the element type of the cube, which FolderLoadResult
  // carries separately.
  meta.set("dtype", info.data_type);
  // Null both when the file lists no nodata values and when its first band declares none; the
  // second test must follow the first, as front() needs a non-empty list.
  meta.set("nodata", info.nodata.empty() || !info.nodata.front() ? json::Value() : json::Value(*info.nodata.front()));
  meta.set("valid_range", range ? json::Value(json::Array{range->first, range->second}) : json::Value());
  // The key is present only when clipping was requested. It is read from the report of the final
  // pass, the one in which nothing overflowed float16.
  if (request.p99_removal) meta.set("p99_values", array_of<double>(report.p99));
  if (!product.empty()) meta.set("product", product);
  meta.set("source_folder", request.folder);
  meta.set("source_files", std::move(files));
  return meta;
}

FolderLoadResult run_folder_load(std::span<const FramePlan> frames, const FolderLoadRequest& request,
                                 std::string_view product, ValueType type, const CubeBuffers& buffers,
                                 const std::function<void(const std::string&)>& print) {
  // Nothing is allocated until the plan, the scaling notes and the budget check are through. All
  // lines are printed from the calling thread, since the workers are not given `print`.
  const FolderLoadPlan plan = plan_folder_load(frames, request);
  for (const std::string& line : plan.times.warnings) print(line);
  std::vector<ReadBand> reads;
  for (const FramePlan& f : frames)
    for (std::size_t c = 0; c < f.bands.size(); ++c)
      reads.push_back({f.bands[c].path, f.bands[c].band, static_cast<std::int64_t>(c)});
  // A named variable because the span below needs an object to point at; its single entry is the
  // factor for all bands.
  const double scale = request.scale_factor;
  if (const auto line = unapplied_scaling_line(declared_scaling(reads), std::span(&scale, 1))) print(*line);
  check_cube_budget(plan.T, plan.H, plan.W, plan.C, value_type_size(type));
  // Requested once, outside the loop, because its size does not depend on the value type.
  const std::span<std::uint8_t> mask = buffers.mask(plan.T, plan.H, plan.W);
  CubeLoadReport report;
  FloatValues out;
  // Runs at most twice: the second pass has type float32, which ends the loop whatever the report
  // says.
  for (;;) {
    // Assigned anew on each pass, since asking for a new cube releases the previous one and leaves
    // the old span dangling.
    out = buffers.values(type, plan.T, plan.H, plan.W, plan.C);
    report = load_cube(frames, plan.H, plan.W, plan.options, out, mask);
    if (report.overflowed == 0 || type != ValueType::float16) break;
    print(float16_overflow_line(report.overflowed));
    type = ValueType::float32;
    // Each value now takes 4 bytes instead of 2, so the earlier check no longer covers the cube.
    // For 40000000 values, the values' share grows from 80000000 to 160000000 bytes.
    check_cube_budget(plan.T, plan.H, plan.W, plan.C, value_type_size(type));
  }
  // Placed before the metadata and the closing lines, so a cube without any observation is not
  // announced as loaded.
  values::require_observation(report.counts, request.folder);
  // Said once every file joined the first one's grid (a folder that mixes
  // control points and geotransforms is refused instead).
  if (const auto line = control_points_line(grid_of(plan.first))) print(*line);
  // `type` may have become float32 in the loop, in which case the rounding of float16 no longer
  // matters.
  if (type == ValueType::float16) {  // float16 asked for: kept, but said where it rounds coarsely
    const std::int64_t coarse = std::visit(
        [&](auto v) {
          return values::bands_float16_rounds_coarsely(std::span<const typename decltype(v)::element_type>(v), plan.C, mask);
        },
        out);
    if (coarse > 0) print(values::float16_rounding_line(coarse, values::Float16Remedy::encoder_dtype));
  }
  // Carries the type the cube ended up in, which can differ from the one asked for.
  FolderLoadResult result{type, folder_load_meta(plan, request, report, product), report.counts.gaps_at_valid_pixels()};
  for (const std::string& line : values::warning_lines(report.counts, plan.options.valid_range)) print(line);
  print(loaded_cube_line(plan.T, plan.H, plan.W, plan.C));
  return result;
}

}  // namespace quorlib::raster
