/*
 * Finds HLS L30 and S30 granule folders by name under a root and reads them as time-ordered frames
 * of reflectance, laid out (rows, columns, channels). scan_granules parses the folder names,
 * applies the filter and keeps complete granules. GranuleSource takes that list, insists on a
 * single tile, and fixes its reference grid and window from the earliest granule's B02. A read
 * then goes from channel to asset name to a path in the frame's folder, and opens that file for
 * the one call, compared with the reference grid. Bounds given to reads count from the source's
 * window, not from the raster.
 */
#include "raster/granules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <functional>
#include <set>

#include "common/errors.hpp"
#include "common/grid_transform.hpp"
#include "io/paths.hpp"
#include "raster/geotiff.hpp"
#include "values/observation.hpp"

namespace quorlib::raster::granules {
namespace {

// A row's position is its channel index, and so its offset within an interleaved pixel.
// channel_availability takes the first six rows as the ones L30 has, so a reordering here must be
// carried over there.
constexpr std::array<Band, kChannels> kBands{{
    {"blue", "blue", "B02", "B02", 490.0},
    {"green", "green", "B03", "B03", 560.0},
    {"red", "red", "B04", "B04", 665.0},
    {"nir_narrow", "nir", "B05", "B8A", 865.0},
    {"swir1", "swir16", "B06", "B11", 1610.0},
    {"swir2", "swir22", "B07", "B12", 2200.0},
    {"red_edge_1", "rededge", "", "B05", 705.0},
    {"red_edge_2", "rededge", "", "B06", 740.0},
    {"red_edge_3", "rededge", "", "B07", 783.0},
    {"nir_broad", "nir08", "", "B08", 842.0},
}};

// The root is depth 0; folders nested deeper than this are passed over silently, without an error.
constexpr int kMaxWalkDepth = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_tile_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z'); }

// The caller must have checked that s holds only digits and is short enough for an int; the
// longest piece parse_granule_id hands over is the four-digit year.
int parse_digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The names in a folder (without "." and ".."), sorted; nothing for a folder
// that cannot be read.
std::vector<std::string> list_names(const std::string& dir, bool& readable) {
  std::vector<std::string> names;
  // An unreadable folder and an empty one both give an empty list; this flag is what tells them
  // apart.
  readable = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  readable = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the walk repeatable, and also the choice of
  // asset_path among several matches.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const std::array<Band, kChannels>& bands() { return kBands; }

// A sensor id other than kSensorS30 gets the L30 name. An empty result means the sensor has no
// such channel, which callers test before opening a file. A channel past the table throws
// std::out_of_range.
std::string_view asset_of(int channel, int sensor_id) {
  const Band& b = kBands.at(static_cast<std::size_t>(channel));
  return sensor_id == kSensorS30 ? b.s30_asset : b.l30_asset;
}

const std::array<Sensor, 2>& sensors() {
  static constexpr std::array<Sensor, 2> kSensors{{{kSensorL30, "L30", "Landsat-8/9", "OLI", "HLS.L30"},
                                                   {kSensorS30, "S30", "Sentinel-2", "MSI", "HLS.S30"}}};
  return kSensors;
}

// Pairs of channel name and asset name in channel order, without the channels the sensor lacks, so
// a position in this list is not a channel index.
std::vector<std::pair<std::string_view, std::string_view>> sensor_assets(int sensor_id) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (int c = 0; c < kChannels; ++c)
    if (const auto a = asset_of(c, sensor_id); !a.empty()) out.emplace_back(kBands[static_cast<std::size_t>(c)].name, a);
  return out;
}

std::vector<std::string> sensor_channel_names(int sensor_id) {
  std::vector<std::string> out;
  for (const auto& [name, asset] : sensor_assets(sensor_id)) out.emplace_back(name);
  return out;
}

int sensor_of_asset_column(std::string_view column) {
  if (column == "l30_asset") return kSensorL30;
  if (column == "s30_asset") return kSensorS30;
  throw ValueError("attr must be 'l30_asset' or 's30_asset'");
}

std::vector<std::string> channel_names() {
  std::vector<std::string> out;
  for (const Band& b : kBands) out.emplace_back(b.name);
  return out;
}

std::vector<double> channel_scales() { return std::vector<double>(kChannels, kScale); }

// Checks only the count of the bounds; whether they lie in the raster is decided by the
// GranuleSource constructor, once the raster's size is known.
Window window_of(std::span<const std::int64_t> bounds) {
  if (bounds.size() != 4) throw ValueError("spatial_window must be [row0, row1, col0, col1]");
  return {bounds[0], bounds[1], bounds[2], bounds[3]};
}

// Fmask is listed beside the bands because read_window opens it for every frame: a granule without
// it could not be read.
std::vector<std::string> needed_assets(int sensor_id) {
  std::vector<std::string> out{"Fmask"};
  for (int c = 0; c < kChannels; ++c)
    if (const auto a = asset_of(c, sensor_id); !a.empty()) out.emplace_back(a);
  return out;
}

// Unlike asset_of, this refuses an unknown sensor id instead of treating it as L30.
std::array<bool, kChannels> channel_availability(std::int64_t sensor_id) {
  std::array<bool, kChannels> out{};
  if (sensor_id == kSensorS30) {
    out.fill(true);
  } else if (sensor_id == kSensorL30) {
    for (int c = 0; c < 6; ++c) out[static_cast<std::size_t>(c)] = true;
  } else {
    throw ValueError("unknown HLS sensor_id=" + std::to_string(sensor_id));
  }
  return out;
}

bool looks_like_granule_id(std::string_view s) {
  // ^HLS\.(S30|L30)\.(T[0-9A-Z]{5})\.(\d{7}T\d{6})(?:\.|$)
  if (s.size() < 29 || s.substr(0, 4) != "HLS.") return false;
  // The size check above keeps the fixed indices up to s[28] in range. In
  // HLS.S30.T32TQM.2021123T101559 the sensor starts at 4, the tile at 8, the time at 15, and the
  // length is 29.
  const std::string_view line = s.substr(4, 3);
  if ((line != "S30" && line != "L30") || s[7] != '.' || s[8] != 'T') return false;
  for (std::size_t i = 9; i < 14; ++i)
    if (!is_tile_char(s[i])) return false;
  if (s[14] != '.') return false;
  for (std::size_t i = 15; i < 22; ++i)
    if (!is_digit(s[i])) return false;
  if (s[22] != 'T') return false;
  for (std::size_t i = 23; i < 29; ++i)
    if (!is_digit(s[i])) return false;
  // What follows the time must start with a dot: "...T101559.v2.0" passes, while a seventh time
  // digit fails.
  return s.size() == 29 || s[29] == '.';
}

// Takes a bare name or a path, of which only the last component counts, trailing slashes aside.
// Throws ValueError both for a name of the wrong shape and for one whose date or time is
// impossible.
GranuleId parse_granule_id(std::string_view name) {
  std::string_view last = name;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (!looks_like_granule_id(last)) throw ValueError("not an HLS granule id: " + std::string(name));
  GranuleId id;
  id.sensor_id = last.substr(4, 3) == "S30" ? kSensorS30 : kSensorL30;
  id.tile = std::string(last.substr(8, 6));
  const std::string_view time = last.substr(15, 14);
  const int year = parse_digits(time.substr(0, 4)), doy = parse_digits(time.substr(4, 3));
  const int hour = parse_digits(time.substr(8, 2)), minute = parse_digits(time.substr(10, 2)),
            second = parse_digits(time.substr(12, 2));
  if (year < 1) throw ValueError("year 0 is out of range");
  // Seconds 60 and 61 pass here, as strptime's %S accepts them, and are refused just below with a
  // message of their own.
  if (doy < 1 || doy > 366 || hour > 23 || minute > 59 || second > 61)
    throw ValueError("time data '" + std::string(time) + "' does not match format '%Y%jT%H%M%S'");
  if (second > 59) throw ValueError("second must be in 0..59");
  // Day 366 of a common year rolls over into the next year, and after 9999 there is no next year
  // to hold it.
  if (year == 9999 && doy > (leap(year) ? 366 : 365)) throw ValueError("year 10000 is out of range");
  const auto jan1 = dates::DateTime::checked(year, 1, 1, hour, minute, second);
  constexpr std::int64_t kDayUs = 86400LL * 1000000LL;
  // The day of the year is added to 1 January as whole days: 2021123 is 122 days later, 3 May
  // 2021. Day 366 of 2021 becomes 1 January 2022 and is not refused.
  id.acquired = dates::DateTime::from_microseconds(jan1.to_microseconds() + (doy - 1) * kDayUs);
  return id;
}

// Full paths of the regular files named "*.<asset>.tif", sorted by name and matched with case. The
// asset goes into the pattern unescaped, so it must hold no wildcard characters. An unlistable
// folder throws, while one without a match gives an empty list.
std::vector<std::string> asset_matches(const std::string& dir, std::string_view asset) {
  const std::string pattern = "*." + std::string(asset) + ".tif";
  bool readable = false;
  std::vector<std::string> names = list_names(dir, readable);
  if (!readable) throw_os_error(dir, errno);
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (::fnmatch(pattern.c_str(), n.c_str(), 0) != 0) continue;
    const std::string p = io::join_path(dir, n);
    struct stat st{};
    // stat follows links, so a link to a regular file counts as an asset, although scan_granules
    // does not follow links to folders.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
  }
  return out;
}

// With several matches the first by name wins; granule_complete measures that same file. The
// folder is listed anew on each call.
std::string asset_path(const std::string& dir, std::string_view asset) {
  std::vector<std::string> m = asset_matches(dir, asset);
  if (m.empty()) throw FileNotFoundError(std::string(asset) + " not found in " + dir);
  return m.front();
}

// True when each needed asset is present and its first match has at least kMinAssetBytes. Only the
// size is looked at; the files are not opened. A folder that cannot be listed throws, which
// scan_granules catches.
bool granule_complete(const std::string& dir, std::int64_t sensor_id) {
  for (const std::string& asset : needed_assets(sensor_id == kSensorS30 ? kSensorS30 : kSensorL30)) {
    const std::vector<std::string> m = asset_matches(dir, asset);
    if (m.empty()) return false;
    struct stat st{};
    if (::stat(m.front().c_str(), &st) != 0) throw_os_error(m.front(), errno);
    if (st.st_size < kMinAssetBytes) return false;
  }
  return true;
}

std::vector<Granule> scan_granules(const std::string& root, const ScanFilter& filter) {
  std::vector<Granule> out;
  // A std::function, since the lambda has to call itself by name.
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    if (depth > kMaxWalkDepth) return;
    bool readable = false;
    const std::vector<std::string> names = list_names(dir, readable);
    for (const std::string& n : names) {
      const std::string p = io::join_path(dir, n);
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are not followed
      if (n.rfind("HLS.", 0) == 0 && looks_like_granule_id(n)) {
        std::optional<GranuleId> id;
        // A name can have the right shape and still hold an impossible time, such as day 000. Such
        // a folder is no granule, but it is still searched below.
        try {
          id = parse_granule_id(n);
        } catch (const ValueError&) {
        }
        if (id) {
          // Both ends are inclusive: a granule acquired exactly at start or at end is kept.
          const bool keep = (!filter.year || id->acquired.year == *filter.year) &&
                            (!filter.start || !(id->acquired < *filter.start)) &&
                            (!filter.end || !(*filter.end < id->acquired));
          bool complete = false;
          if (keep) {
            try {
              // Asked only of granules that pass the filter, as it lists the folder once per asset
              // and stats the matches.
              complete = granule_complete(p, id->sensor_id);
            } catch (const OsError&) {  // an unreadable granule folder is skipped
            }
          }
          if (complete) out.push_back({p, id->sensor_id, id->tile, id->acquired});
        }
      }
      // Granule folders are descended into as well, so a granule nested in another one is found
      // too.
      walk(p, depth + 1);
    }
  };
  walk(root, 0);
  // Granules of the same instant are ordered by sensor id. Those equal in both keep the order of
  // the walk, and a granule present in two folders appears twice.
  std::stable_sort(out.begin(), out.end(), [](const Granule& a, const Granule& b) {
    if (a.acquired != b.acquired) return a.acquired < b.acquired;
    return a.sensor_id < b.sensor_id;
  });
  return out;
}

std::optional<std::string> crs_text(const std::string& wkt) {
  if (wkt.empty()) return std::nullopt;
  return wkt;
}

namespace {
// A raster without a geotransform keeps the one a new Grid starts with, and is compared with that.
Grid grid_of(const GeoTiff& tif) {
  Grid g;
  g.width = tif.width();
  g.height = tif.height();
  if (const auto gt = tif.geotransform()) g.geotransform = *gt;
  return g;
}

// A frame's asset, checked against the reference grid.
GeoTiff open_on_grid(const Granule& g, std::string_view asset, const Grid& reference) {
  const std::string path = asset_path(g.dir, asset);
  GeoTiff tif(path);
  if (!(grid_of(tif) == reference))
    throw ValueError("'" + path + "' does not lie on the reference grid of " + std::to_string(reference.height) + "x" +
                     std::to_string(reference.width) + " pixels and its geotransform");
  // The reads that follow ask for band 0, so a file without bands is refused here.
  if (tif.band_count() < 1) throw ValueError("'" + path + "' has no bands");
  return tif;
}

std::string window_text(const Window& w) {
  return "(" + std::to_string(w.row0) + ", " + std::to_string(w.row1) + ", " + std::to_string(w.col0) + ", " +
         std::to_string(w.col1) + ")";
}
}  // namespace

// Scans, then settles the tile, the reference grid and the window in that order, since each step
// needs the one before. Throws FileNotFoundError when no granule is left after filtering, and
// ValueError for several tiles or a window that is empty or reaches outside the raster.
GranuleSource::GranuleSource(std::string root, const ScanFilter& filter, std::optional<Window> window)
    : root_(std::move(root)) {
  granules_ = scan_granules(root_, filter);
  if (granules_.empty()) throw FileNotFoundError("no HLS L30/S30 granules under " + root_);
  // A set, so that the tiles are distinct and the error message lists them in sorted order.
  std::set<std::string> tiles;
  for (const Granule& g : granules_) tiles.insert(g.tile);
  if (tiles.size() != 1) {
    std::string list = "[";
    for (const std::string& t : tiles) list += (list.size() > 1 ? ", '" : "'") + t + "'";
    throw ValueError("GranuleReaderTileSource requires one MGRS tile, found " + list + "]");
  }
  tile_ = *tiles.begin();
  {
    // The granules are sorted, so this is the earliest one. The enclosing block closes the file as
    // soon as its grid, type and CRS are taken.
    const GeoTiff ref(asset_path(granules_.front().dir, "B02"));
    reference_ = grid_of(ref);
    const RasterInfo info = ref.info();
    dtype_ = info.data_type;
    crs_ = crs_text(info.crs_wkt);
  }
  // The bounds are half-open, [row0, row1) and [col0, col1); without a window the whole raster is
  // used.
  const Window w = window.value_or(Window{0, reference_.height, 0, reference_.width});
  if (!(0 <= w.row0 && w.row0 < w.row1 && w.row1 <= reference_.height && 0 <= w.col0 && w.col0 < w.col1 &&
        w.col1 <= reference_.width))
    throw ValueError("spatial_window " + window_text(w) + " outside " + std::to_string(reference_.height) + "x" +
                     std::to_string(reference_.width));
  row0_ = w.row0;
  col0_ = w.col0;
  height_ = w.row1 - w.row0;
  width_ = w.col1 - w.col0;
  const auto& g = reference_.geotransform;  // (c, a, b, f, d, e)
  const double a = g[1], b = g[2], c = g[0], d = g[4], e = g[5], f = g[3];
  transform_ = {a, b, c, d, e, f};
  // The transform must describe the window's corner, not the raster's. derived_grid takes the
  // column offset before the row offset.
  if (row0_ != 0 || col0_ != 0)
    transform_ = derived_grid(transform_, static_cast<double>(col0_), static_cast<double>(row0_));
}

// NaN for each channel, whatever the files declare, because read_window has already turned fill
// values into NaN.
std::vector<std::optional<double>> GranuleSource::band_nodata() {
  return std::vector<std::optional<double>>(kChannels, std::numeric_limits<double>::quiet_NaN());
}

std::vector<bool> GranuleSource::absent_channels(std::int64_t t) const {
  if (t < 0 || t >= frames()) throw IndexError("list index out of range");
  const int sensor = granules_[static_cast<std::size_t>(t)].sensor_id;
  std::vector<bool> out(kChannels);
  for (int c = 0; c < kChannels; ++c) out[static_cast<std::size_t>(c)] = asset_of(c, sensor).empty();
  return out;
}

// Reports the masks the band files themselves carry, 1 for an invalid pixel; Fmask has no part in
// it. Channels the sensor lacks stay 0. The result is true once some asset has a mask, even if it
// marks nothing in this window.
bool GranuleSource::read_window_mask(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                     std::int64_t c1, std::span<std::uint8_t> out) const {
  check_window(t, r0, r1, c0, c1);
  const std::int64_t rows = r1 - r0, cols = c1 - c0, pixels = rows * cols;
  if (static_cast<std::int64_t>(out.size()) != pixels * kChannels)
    throw ValueError("window mask buffer does not match the window");
  const Granule& g = granules_[static_cast<std::size_t>(t)];
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::vector<std::uint8_t> plane(static_cast<std::size_t>(pixels));
  bool any = false;
  for (int c = 0; c < kChannels; ++c) {
    const std::string_view asset = asset_of(c, g.sensor_id);
    if (asset.empty()) continue;
    const GeoTiff tif = open_on_grid(g, asset, reference_);
    // Two offsets add up: with row0_ 100 and r0 5 the read starts at raster row 105. GeoTiff takes
    // the column before the row, the reverse of the order used here.
    if (!tif.read_mask_window(0, col0_ + c0, row0_ + r0, cols, rows, plane)) continue;
    any = true;
    for (std::int64_t i = 0; i < pixels; ++i)
      out[static_cast<std::size_t>(i * kChannels + c)] = plane[static_cast<std::size_t>(i)];
  }
  return any;
}

// Bounds are relative to the source's window. Empty windows are refused, so the callers' pixel
// count is at least 1, and t is proved in range before they index granules_ with it unchecked.
void GranuleSource::check_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                 std::int64_t c1) const {
  if (t < 0 || t >= frames()) throw IndexError("list index out of range");
  if (!(0 <= r0 && r0 < r1 && r1 <= height_ && 0 <= c0 && c0 < c1 && c1 <= width_))
    throw ValueError("window rows " + std::to_string(r0) + ":" + std::to_string(r1) + ", columns " +
                     std::to_string(c0) + ":" + std::to_string(c1) + " outside the " + std::to_string(height_) + "x" +
                     std::to_string(width_) + " grid");
}

// Fills out with reflectance, pixel by pixel with the channels side by side, and NaN for each gap.
// The bands are written first and Fmask is applied last; the other way round, the band values
// would overwrite the pixels it blanked.
void GranuleSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                                std::span<float> out) const {
  check_window(t, r0, r1, c0, c1);
  const std::int64_t rows = r1 - r0, cols = c1 - c0, pixels = rows * cols;
  if (static_cast<std::int64_t>(out.size()) != pixels * kChannels)
    throw ValueError("window buffer does not match the window");
  const Granule& g = granules_[static_cast<std::size_t>(t)];
  // Channels the sensor lacks are skipped below and keep this NaN.
  std::fill(out.begin(), out.end(), std::nanf(""));
  std::vector<float> plane(static_cast<std::size_t>(pixels));

  auto open_checked = [&](std::string_view asset) { return open_on_grid(g, asset, reference_); };

  // Each band by the observation rule: its fill value and non-finite values
  // are gaps (NaN), the others are scaled to reflectance.
  values::ObservationRules rules;
  // Narrowed to float32 and widened again, so that the factor is exactly the float32 value of
  // kScale.
  rules.scale = {static_cast<double>(static_cast<float>(kScale))};
  rules.zero_nodata_pixels = false;
  std::vector<float> scaled(static_cast<std::size_t>(pixels));
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(pixels)), masked(static_cast<std::size_t>(pixels));
  for (int c = 0; c < kChannels; ++c) {
    const std::string_view asset = asset_of(c, g.sensor_id);
    if (asset.empty()) continue;
    const GeoTiff tif = open_checked(asset);
    tif.read_window(0, col0_ + c0, row0_ + r0, cols, rows, plane);
    // The pixels the asset's own mask marks invalid are gaps, as its fill value is.
    const bool has_mask = tif.read_mask_window(0, col0_ + c0, row0_ + r0, cols, rows, masked);
    // The pixels are read as float32, so the nodata value is rounded the same way; a double that
    // float32 cannot hold would otherwise never equal a stored pixel. kFill stands in where the
    // file declares none.
    rules.nodata = {{static_cast<double>(static_cast<float>(tif.nodata(0).value_or(static_cast<double>(kFill))))}};
    // The buffers are shared by all channels, so the flags of the previous one are cleared; they
    // are not passed on to the caller.
    std::fill(flags.begin(), flags.end(), std::uint8_t{0});
    values::observe<float, float>(plane, 1, rules, scaled, flags, {},
                                  has_mask ? std::span<const std::uint8_t>(masked) : std::span<const std::uint8_t>());
    // Spreads the plane into the interleaved layout: with ten channels, pixel 2 of channel 3 goes
    // to element 23.
    for (std::int64_t i = 0; i < pixels; ++i)
      out[static_cast<std::size_t>(i * kChannels + c)] = scaled[static_cast<std::size_t>(i)];
  }
  const GeoTiff mask = open_checked("Fmask");
  std::vector<double> m(static_cast<std::size_t>(pixels));
  {
    // float32 holds integers exactly up to 2^24, far beyond the 16 bits tested below, so no mask
    // bit is lost on the way.
    std::vector<float> mf(static_cast<std::size_t>(pixels));
    mask.read_window(0, col0_ + c0, row0_ + r0, cols, rows, mf);
    for (std::size_t i = 0; i < mf.size(); ++i) m[i] = mf[i];
  }
  for (std::int64_t i = 0; i < pixels; ++i) {
    const double v = m[static_cast<std::size_t>(i)];
    // Converting NaN or infinity to an integer is undefined, so such a pixel is passed over before
    // the cast and keeps its band values.
    if (!std::isfinite(v)) continue;
    // By way of int64, because a negative double converted straight to an unsigned type is
    // undefined; this way -1 wraps to 65535.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int64_t>(v));
    // One invalid bit, or the fill value as a whole, blanks the pixel in every channel.
    if ((bits & kFmaskInvalidBits) != 0 || bits == kFmaskFill)
      std::fill_n(out.begin() + i * kChannels, kChannels, std::nanf(""));
  }
}

// Frames in time order, and within each Fmask before the bands. The paths are looked up anew, so
// an asset removed since the scan throws FileNotFoundError.
std::vector<std::string> GranuleSource::files() const {
  std::vector<std::string> out;
  for (const Granule& g : granules_)
    for (const std::string& asset : needed_assets(g.sensor_id)) out.push_back(asset_path(g.dir, asset));
  return out;
}

}  // namespace quorlib::raster::granules
