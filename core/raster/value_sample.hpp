// A bounded sample of the stored values of a raster series: which frames and
// windows it reads, and the range of the valid values (finite and not the
// nodata value) it finds. The planner asks it whether an integer product
// looks like scaled reflectance before it assumes so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::raster {

// Values a sample reads at most over all its frames.
inline constexpr std::int64_t kValueSampleSize = 65'536;

// The frames a sample reads: the first, the middle and the last, each once.
std::vector<std::int64_t> sample_frames(std::int64_t frames);

struct PixelWindow {
  std::int64_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
};
// Windows of one frame of height x width pixels of `bands` bands that hold
// together at most `values` values (but at least one pixel): the whole frame
// when it fits, else up to 8 x 8 windows spread evenly over it. None for an
// empty frame.
std::vector<PixelWindow> frame_sample_windows(std::int64_t height, std::int64_t width, std::int64_t bands,
                                              std::int64_t values);

// The least and the greatest valid value seen, by the observation rule
// (values/observation.hpp): finite, not the band's nodata value and not
// marked invalid by the file's mask.
struct ValueRange {
  std::optional<double> min, max;
  std::int64_t count = 0;
  // With `unit_factor` set (the stored value of reflectance 1): how many of
  // the counted values lie in [0, unit_factor].
  std::optional<double> unit_factor;
  std::int64_t in_unit = 0;
  // With `saturation` set (the stored type's saturated value,
  // values::saturation_value), count and in_unit leave the values at it
  // out, and unsaturated_max is the greatest of the others.
  std::optional<double> saturation;
  std::optional<double> unsaturated_max;
  // Per band of the layout: the largest magnitude of its valid values
  // (nothing for a band without one).
  std::vector<std::optional<double>> band_largest;

  // Values laid out (pixels, bands); nodata[b] (when set) marks band b's
  // missing values. A nodata span of one entry holds for every band.
  // `masked` (one flag per value, or empty) marks the values a file's mask
  // marks invalid, which are missing as well.
  void add(std::span<const float> values, std::span<const std::optional<double>> nodata,
           std::span<const std::uint8_t> masked = {});
};

// The sample of a series of GeoTIFF files, one frame each, in frame order:
// the sampled frames' windows with every band. Each file is sized and
// checked on its own; a file that cannot be read adds nothing (the sample
// only advises the planner).
// `dtype` (the series' type name) sets the range's unit factor and saturation.
ValueRange sample_tiff_series(std::span<const std::string> files, std::int64_t values = kValueSampleSize,
                              std::string_view dtype = "");

}  // namespace quorlib::raster
