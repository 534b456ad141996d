// Harmonised Landsat/Sentinel-2 granules: the two product lines, the ten
// canonical reflectance channels both are mapped onto, granule ids, the
// completeness test of a granule folder, the folder walk, and the tile
// source that reads one MGRS tile's granules as a (T, H, W, 10) cube of
// float32 reflectance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dates.hpp"

namespace quorlib::raster::granules {

inline constexpr int kSensorL30 = 0;
inline constexpr int kSensorS30 = 1;
inline constexpr int kFill = -9999;
inline constexpr double kScale = 0.0001;
inline constexpr unsigned kFmaskInvalidBits = 15;
inline constexpr unsigned kFmaskFill = 255;
inline constexpr std::int64_t kMinAssetBytes = 50000;
inline constexpr int kChannels = 10;

struct Band {
  std::string_view name;
  std::string_view common_name;
  std::string_view l30_asset;  // empty: the product line has no such channel
  std::string_view s30_asset;
  double center_wavelength;
};

// The ten canonical channels, in channel order, their names, and the scale
// of each channel's stored values.
const std::array<Band, kChannels>& bands();
std::vector<std::string> channel_names();
std::vector<double> channel_scales();
// The asset of channel `c` for a sensor ("" when it has none); any sensor
// other than S30 is read as L30.
std::string_view asset_of(int channel, int sensor_id);
// "Fmask" followed by the band assets of the sensor, in channel order.
std::vector<std::string> needed_assets(int sensor_id);
// The product lines as the container's sensor records name them, by id.
struct Sensor {
  int id;
  std::string_view name, platform, instrument, product;
};
const std::array<Sensor, 2>& sensors();
// The channels a sensor observes, in channel order: (channel name, asset).
std::vector<std::pair<std::string_view, std::string_view>> sensor_assets(int sensor_id);
// The names of those channels.
std::vector<std::string> sensor_channel_names(int sensor_id);
// The product line of a Band column naming its assets ("l30_asset" or
// "s30_asset"); ValueError "attr must be 'l30_asset' or 's30_asset'" otherwise.
int sensor_of_asset_column(std::string_view column);

// True for each channel the sensor observes. ValueError
// "unknown HLS sensor_id=<id>" for another id.
std::array<bool, kChannels> channel_availability(std::int64_t sensor_id);

struct GranuleId {
  int sensor_id = kSensorL30;
  std::string tile;
  dates::DateTime acquired;
};

// Parses the last path component of `name` as a granule id. ValueError
// "not an HLS granule id: <name>" when it is none, or the date parser's own
// message for a time out of range.
GranuleId parse_granule_id(std::string_view name);
// The granule-id pattern alone (no date check).
bool looks_like_granule_id(std::string_view component);

// The regular files directly in `dir` whose names match "*.<asset>.tif", in
// name order.
std::vector<std::string> asset_matches(const std::string& dir, std::string_view asset);
// The first of them; FileNotFoundError "<asset> not found in <dir>".
std::string asset_path(const std::string& dir, std::string_view asset);
// True when every needed asset's first match holds at least kMinAssetBytes;
// any sensor other than S30 is read as L30.
bool granule_complete(const std::string& dir, std::int64_t sensor_id);

struct Granule {
  std::string dir;
  int sensor_id = kSensorL30;
  std::string tile;
  dates::DateTime acquired;
};

struct ScanFilter {
  std::optional<std::int64_t> year;
  std::optional<dates::DateTime> start, end;
};

// Walks the tree below `root` (symbolically linked folders are not entered,
// unreadable folders are skipped) for folders named like a granule id that
// pass the filters and are complete; sorted stably by (time, sensor id). A
// root that does not exist yields nothing.
std::vector<Granule> scan_granules(const std::string& root, const ScanFilter& filter);

// The grid of a raster: its size and GDAL geotransform.
struct Grid {
  std::int64_t width = 0, height = 0;
  std::array<double, 6> geotransform{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  bool operator==(const Grid&) const = default;
};

struct Window {
  std::int64_t row0 = 0, row1 = 0, col0 = 0, col1 = 0;
};
// The window of [row0, row1, col0, col1]; ValueError
// "spatial_window must be [row0, row1, col0, col1]" for another count.
Window window_of(std::span<const std::int64_t> bounds);

class GranuleSource {
 public:
  // Scans `root`, checks that the granules cover one tile and reads the
  // header of the first frame's "B02" raster, the reference grid.
  GranuleSource(std::string root, const ScanFilter& filter, std::optional<Window> window);

  const std::vector<Granule>& granules() const noexcept { return granules_; }
  std::int64_t frames() const noexcept { return static_cast<std::int64_t>(granules_.size()); }
  std::int64_t height() const noexcept { return height_; }
  std::int64_t width() const noexcept { return width_; }
  std::int64_t row0() const noexcept { return row0_; }
  std::int64_t col0() const noexcept { return col0_; }
  // a, b, c, d, e, f of the source grid (the window's origin applied).
  const std::array<double, 6>& transform() const noexcept { return transform_; }
  const std::string& dtype() const noexcept { return dtype_; }
  const std::optional<std::string>& crs() const noexcept { return crs_; }
  const std::string& tile() const noexcept { return tile_; }
  // The rasters the source reads: each frame's Fmask and band assets, in
  // frame order (FileNotFoundError for an asset that went missing).
  std::vector<std::string> files() const;

  // Each channel's declared nodata value in the values read_window gives:
  // NaN, which marks every missing value of a channel (its fill value, a
  // pixel its asset's own mask band marks invalid, a quality-masked pixel, a
  // channel the sensor lacks), so that the observation rule counts those as
  // gaps, not as non-finite values: the fill values as nodata values, the
  // values read_window_mask names as masked, the channels absent_channels
  // names under their own cause.
  static std::vector<std::optional<double>> band_nodata();
  // True for each channel frame t's product line lacks (an L30 frame's
  // red-edge and broad NIR channels). IndexError for t outside the frames.
  std::vector<bool> absent_channels(std::int64_t t) const;
  // The values of the window that their asset's own mask band marks invalid
  // (GeoTiff::read_mask_window), laid out as read_window lays out its values:
  // 1 there, else 0. Returns whether some asset of the frame has such a mask
  // (all 0 otherwise). The checks of read_window.
  bool read_window_mask(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                        std::span<std::uint8_t> out) const;

  // Frame t, rows [r0, r1), columns [c0, c1) of the source grid into `out`
  // ((r1 - r0) * (c1 - c0) * 10 values). Every raster read is first checked
  // against the reference grid, and the window by check_window.
  void read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                   std::span<float> out) const;
  // An index error for a frame outside the source, an invalid value for a
  // window that is empty or reaches outside the grid.
  void check_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) const;

 private:
  std::string root_;
  std::vector<Granule> granules_;
  Grid reference_;
  std::int64_t height_ = 0, width_ = 0, row0_ = 0, col0_ = 0;
  std::array<double, 6> transform_{};
  std::string dtype_;
  std::optional<std::string> crs_;
  std::string tile_;
};

// The text form of a CRS as stored and compared everywhere: the WKT that GDAL
// reports, or nothing for an empty one.
std::optional<std::string> crs_text(const std::string& wkt);

}  // namespace quorlib::raster::granules
