/*
 * Turns a GeoTIFF path, or a source that is already open, into a ProbeInfo. For a path, the input
 * is resolved and listed, the first file's header is read, each file gets a date, and the files
 * are put in date order before their sizes are added up and values are sampled. For an open
 * source, the facts come ready made, and pixels are reached through the caller's reader functions.
 * Both routes share the bounds, the dates for undated input, the mask note and the copying of
 * sample results. No state is kept between calls; failures surface as exceptions.
 */
#include "raster/input_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "common/errors.hpp"
#include "common/grid_transform.hpp"
#include "io/paths.hpp"
#include "raster/geotiff.hpp"
#include "raster/value_sample.hpp"
#include "values/observation.hpp"

namespace quorlib::raster {
namespace fs = std::filesystem;
namespace {

// Changes the bytes A to Z alone, so the result does not depend on the locale and the bytes of
// non-ASCII names stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An error code whose value is 0 is reported as EIO, so the exception never carries "success" as
// its cause.
[[noreturn]] void throw_fs_error(const fs::path& path, const std::error_code& ec) {
  throw_os_error(path.string(), ec.value() ? ec.value() : EIO);
}

// Links are followed. A lookup that fails, for example on a missing path, gives false instead of
// throwing, so list_tiff_input can go on to its next case.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<fs::path> tiff_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw_fs_error(folder, ec);
  // A failed increment sets the iterator to the end, which leaves the loop with `ec` set; the
  // check after the loop is what turns that into an exception instead of a silently shortened
  // list.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw_fs_error(folder, ec);
    const fs::path& p = it->path();
    if (has_tiff_extension(p.filename().string()) && is_regular(p)) out.push_back(p);
  }
  if (ec) throw_fs_error(folder, ec);
  // Directory order is unspecified, so sorting makes the first file, and the dates carried between
  // neighbours, repeatable. The comparison is by bytes: "B.tif" comes before "a.tif".
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// Keeps what belongs to one file together, so that sorting by date moves its path, names, date and
// borrowed flag as a unit.
struct Frame {
  fs::path path;
  std::string name;
  std::string lower_name;
  dates::DateTime date;
  bool borrowed = false;
};

// A value sample's bounds, and its counts where the dtype has a unit range.
void take_sample(ProbeInfo& info, const ValueRange& sample) {
  info.sampled_min = sample.min;
  info.sampled_max = sample.max;
  // The counts stay absent, not 0, for a type without a unit factor, so a reader can tell "not
  // applicable" from "none in range".
  if (sample.unit_factor) {
    info.sampled_count = sample.count;
    info.sampled_in_unit = sample.in_unit;
  }
  if (sample.saturation) info.sampled_unsaturated_max = sample.unsaturated_max;
  info.sampled_band_largest = sample.band_largest;
}

}  // namespace

std::string resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) throw_fs_error(path, ec);
  fs::path resolved = fs::weakly_canonical(p, ec);
  // When links cannot be resolved, the path is only tidied as text, so "a/../b" becomes "b"
  // without looking at the disk.
  if (ec) resolved = p.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool has_tiff_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".tif" is refused, while "a.b.TIF"
  // is accepted through its last dot.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot));
  return ext == ".tif" || ext == ".tiff";
}

std::array<double, 4> raster_bounds(const std::array<double, 6>& gt, std::int64_t width,
                                    std::int64_t height) noexcept {
  // The GDAL coefficients are put into the package's order first; affine_bounds must not be given
  // a raw geotransform.
  return affine_bounds(affine_of_geotransform(gt), width, height);
}

TiffInput list_tiff_input(const std::string& path) {
  const std::string resolved_text = resolve_path(path);
  const fs::path resolved(resolved_text);
  TiffInput input;
  if (is_regular(resolved)) {
    if (!has_tiff_extension(resolved.filename().string())) throw ValueError(resolved_text + ": expected .tif/.tiff");
    input.files.push_back(resolved.string());
    input.folder = resolved.parent_path().string();
  } else if (is_folder(resolved)) {
    for (const fs::path& p : tiff_entries(resolved)) input.files.push_back(p.string());
    // Guarantees at least one file on return, which probe_input relies on when it takes the front
    // of the list.
    if (input.files.empty()) throw FileNotFoundError("No .tif/.tiff files found in " + resolved_text);
    input.folder = resolved_text;
  } else {
    throw FileNotFoundError(resolved_text + " not found");
  }
  return input;
}

DatedSeries date_series(TiffInput input) {
  DatedSeries out;
  out.folder = std::move(input.folder);
  std::vector<Frame> frames;
  frames.reserve(input.files.size());
  std::vector<std::optional<dates::DateTime>> parsed;
  parsed.reserve(input.files.size());
  for (auto& f : input.files) {
    std::string name = fs::path(f).filename().string();
    std::string lower = ascii_lower(name);
    // `name` is moved from here, so the date is parsed from the stored copy on the next line.
    // `parsed[i]` matches `frames[i]` only until the sort.
    frames.push_back({std::move(f), std::move(name), std::move(lower), {}, false});
    parsed.push_back(dates::extract_date_from_filename(frames.back().name));
  }
  const auto n_dated = std::count_if(parsed.begin(), parsed.end(), [](const auto& d) { return d.has_value(); });
  const auto n_files = static_cast<std::int64_t>(frames.size());
  if (n_dated == 0) {
    out.dated = false;
    for (auto& fr : frames) fr.date = dates::kPlaceholderDate;
    out.notes.push_back("No dates parseable from filenames; using placeholder " + dates::placeholder_date_text() + ".");
  } else {
    if (n_dated < n_files)
      out.notes.push_back("Only " + std::to_string(n_dated) + "/" + std::to_string(n_files) +
                          " files had parseable dates; missing ones reuse the previous file's date.");
    // Safe to dereference twice, iterator then optional, because at least one name is dated in
    // this branch. Starting with the first date covers undated files ahead of it.
    dates::DateTime carried = **std::find_if(parsed.begin(), parsed.end(), [](const auto& d) { return d.has_value(); });
    // By example, in path order: a (no date), b (5 Jan), c (no date), d (1 Jan). a and c borrow 5
    // Jan, and the sort then gives d, a, b, c.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (parsed[i]) carried = *parsed[i];
      frames[i].date = carried;
      frames[i].borrowed = !parsed[i];
    }
    std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
      return std::tie(a.date, a.lower_name, a.name) < std::tie(b.date, b.lower_name, b.name);
    });
  }
  dates::LongerNumberNote note;
  for (auto& fr : frames) {
    out.files.push_back(fr.path.string());
    out.dates.push_back(fr.date);
    out.borrowed.push_back(fr.borrowed);
    // Only names that gave a date themselves are passed on, since the result of date_of_name is
    // dereferenced unchecked.
    if (!fr.borrowed && out.dated) note.add(fr.name, *dates::date_of_name(fr.name));
  }
  out.date_note = note.text();
  if (out.date_note) out.notes.push_back(*out.date_note);
  return out;
}

DatedSeries list_dated_series(const std::string& path) { return date_series(list_tiff_input(path)); }

std::string file_mask_note() {
  return "The files carry a mask band (internal or .msk): the pixels it marks invalid are gaps of their bands.";
}

ProbeInfo probe_input(const std::string& path) {
  // The header must be read before date_series takes the list over, because sorting by date may
  // put another file in front.
  TiffInput input = list_tiff_input(path);
  ProbeInfo info;
  // The metadata come from the first file by path.
  const RasterInfo first = read_raster_info(input.files.front());
  info.height = first.height;
  info.width = first.width;
  info.n_bands = first.band_count;
  info.dtype = first.data_type;
  info.has_nodata = !first.nodata.empty() && first.nodata.front().has_value();
  if (!first.crs_wkt.empty()) info.crs = first.crs_wkt;
  if (first.has_geotransform) info.bounds = raster_bounds(first.geotransform, first.width, first.height);

  DatedSeries series = date_series(std::move(input));
  info.input_folder = std::move(series.folder);
  info.notes = std::move(series.notes);
  if (first.masked()) info.notes.push_back(file_mask_note());
  if (auto note = control_points_text(grid_of(first))) info.notes.push_back(std::move(*note));
  for (std::size_t i = 0; i < series.files.size(); ++i) {
    std::error_code ec;
    const auto size = fs::file_size(series.files[i], ec);
    // A listed file whose size cannot be read ends the probe, unlike existing_files_size, which
    // counts it as 0.
    if (ec) throw_fs_error(series.files[i], ec);
    info.file_size_total += static_cast<std::int64_t>(size);
  }
  info.frames = static_cast<std::int64_t>(series.files.size());
  info.input_files = std::move(series.files);
  info.dated = series.dated;
  // For undated input the single placeholder date shared by all files is replaced by dates one day
  // apart.
  info.dates = series.dated ? std::move(series.dates) : undated_frames(info.frames).dates;
  take_sample(info, sample_tiff_series(info.input_files, kValueSampleSize, info.dtype));
  return info;
}

std::array<double, 4> affine_bounds(const std::array<double, 6>& affine, std::int64_t width,
                                    std::int64_t height) noexcept {
  // Expects the package's a to f order and passes it on unconverted.
  return grid_bounds(affine, static_cast<double>(width), static_cast<double>(height));
}

UndatedFrames undated_frames(std::int64_t frames) {
  return {dates::evenly_spaced_dates(frames, std::nullopt, std::nullopt),
          "The source has no dates; frames are placed one day apart from " + dates::placeholder_date_text() + "."};
}

std::int64_t existing_files_size(const std::vector<std::string>& files) noexcept {
  std::int64_t total = 0;
  for (const std::string& file : files) {
    // The lookup reports failure by its return value, not by an exception, which suits a noexcept
    // function.
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) total += static_cast<std::int64_t>(st.st_size);
  }
  return total;
}

namespace {

// The unit factor and saturation value are set before the early return, so a source without frames
// still hands them on. That return also keeps the division below from dividing by zero. The sample
// size is shared between the chosen frames, rounding down: three frames get a third each.
ValueRange sample_source(const SourceFacts& s, const WindowReader& read, const MaskReader& masks) {
  ValueRange range;
  range.unit_factor = values::reflectance_factor(s.dtype);
  range.saturation = values::saturation_value(s.dtype);
  const std::vector<std::int64_t> frames = sample_frames(s.frames);
  if (frames.empty()) return range;
  const std::int64_t per_frame = kValueSampleSize / static_cast<std::int64_t>(frames.size());
  // One entry per band, so that the sample keeps each band's values apart.
  std::vector<std::optional<double>> nodata(static_cast<std::size_t>(std::max<std::int64_t>(s.bands, 1)), s.nodata);
  // A per-band list counts only if its length equals the band count. With 4 bands and 3 entries,
  // all 4 bands keep the single nodata value.
  if (s.band_nodata && static_cast<std::int64_t>(s.band_nodata->size()) == s.bands) nodata = *s.band_nodata;
  for (const std::int64_t f : frames)
    for (const PixelWindow& w : frame_sample_windows(s.height, s.width, s.bands, per_frame)) {
      const std::vector<float> values = read(f, w);
      // Without a mask reader an empty mask is passed; calling an empty std::function would throw.
      const std::vector<std::uint8_t> masked = masks ? masks(f, w) : std::vector<std::uint8_t>{};
      range.add(values, nodata, masked);
    }
  return range;
}

}  // namespace

ProbeInfo describe_source(const SourceFacts& s, const WindowReader& read, const MaskReader& masks) {
  ProbeInfo info;
  info.input_folder = io::is_directory(s.path) ? s.path : io::parent_path(s.path);
  // A source that lists no files is shown with its own path as the input, but its size total stays
  // 0, as only listed files are measured below.
  info.input_files = s.files.value_or(std::vector<std::string>{s.path});
  info.height = s.height;
  info.width = s.width;
  info.frames = s.frames;
  info.n_bands = s.bands;
  info.dtype = s.dtype;
  info.dated = s.dated;
  if (!s.dated) {
    UndatedFrames undated = undated_frames(s.frames);
    info.dates = std::move(undated.dates);
    info.notes.push_back(std::move(undated.note));
  }
  if (s.masked) info.notes.push_back(file_mask_note());
  info.has_nodata = s.declares_nodata;
  if (s.transform) info.bounds = affine_bounds(*s.transform, s.width, s.height);
  if (s.files) info.file_size_total = existing_files_size(*s.files);
  info.scaled_by_source = s.scaled;
  // A source that scales its own values is never read here, so its sample fields stay absent and
  // `read` is not called.
  if (!s.scaled) {
    take_sample(info, sample_source(s, read, masks));
  }
  return info;
}

}  // namespace quorlib::raster
