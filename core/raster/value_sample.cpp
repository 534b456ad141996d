/*
 * Reads a bounded number of values from a raster series and folds them into one running range. Up
 * to three frames share the budget evenly, and each file turns its share into windows from its own
 * height, width and band count. Each window is read with all its bands and, where there is one,
 * its mask, then added to the ValueRange that carries the result across windows and frames. The
 * unit factor and saturation must be set in it before the first window is added, because they
 * steer the counting.
 */
#include "raster/value_sample.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "raster/geotiff.hpp"
#include "values/observation.hpp"

namespace quorlib::raster {
namespace {

constexpr std::int64_t kGrid = 8;  // windows per axis at most

}  // namespace

std::vector<std::int64_t> sample_frames(std::int64_t frames) {
  std::vector<std::int64_t> out;
  if (frames <= 0) return out;
  // The candidates never decrease, so comparing with the last one kept is enough to drop repeats:
  // 1 frame gives 0, 2 give 0 and 1, 5 give 0, 2 and 4.
  for (const std::int64_t f : {std::int64_t{0}, (frames - 1) / 2, frames - 1})
    if (out.empty() || out.back() != f) out.push_back(f);
  return out;
}

std::vector<PixelWindow> frame_sample_windows(std::int64_t height, std::int64_t width, std::int64_t bands,
                                              std::int64_t values) {
  std::vector<PixelWindow> out;
  if (height <= 0 || width <= 0) return out;
  const std::int64_t pixels = std::max<std::int64_t>(1, values / std::max<std::int64_t>(1, bands));
  if (height <= pixels / width) {  // the whole frame fits (height * width <= pixels, without overflow)
    out.push_back({0, height, 0, width});
    return out;
  }
  // Fewer windows where the budget holds fewer pixels than the grid has cells.
  const std::int64_t g = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::sqrt(static_cast<double>(pixels))), 1,
                                                  kGrid);
  const std::int64_t gr = std::min(g, height), gc = std::min(g, width);
  const std::int64_t per_window = std::max<std::int64_t>(1, pixels / (gr * gc));
  const auto side = static_cast<std::int64_t>(std::sqrt(static_cast<double>(per_window)));
  // A window is no larger than its cell, and gr <= height and gc <= width keep both upper limits
  // at 1 or more. For 1000 x 1000 pixels and a budget of 21845, per_window is 341, h and w are 18,
  // and the 64 windows hold 20736 pixels. Where a low frame cuts h short, w takes up the rest.
  const std::int64_t h = std::clamp<std::int64_t>(side, 1, height / gr);
  const std::int64_t w = std::clamp<std::int64_t>(per_window / h, 1, width / gc);
  for (std::int64_t i = 0; i < gr; ++i)
    for (std::int64_t j = 0; j < gc; ++j) {
      // Centred in cell (i, j) of an even gr x gc split of the frame.
      const std::int64_t rc = (2 * i + 1) * height / (2 * gr), cc = (2 * j + 1) * width / (2 * gc);
      const std::int64_t r0 = std::clamp<std::int64_t>(rc - h / 2, 0, height - h);
      const std::int64_t c0 = std::clamp<std::int64_t>(cc - w / 2, 0, width - w);
      out.push_back({r0, r0 + h, c0, c0 + w});
    }
  return out;
}

void ValueRange::add(std::span<const float> sampled, std::span<const std::optional<double>> nodata,
                     std::span<const std::uint8_t> masked) {
  const std::size_t bands = std::max<std::size_t>(1, nodata.size());
  // Thrown before any field changes, so the range stays as it was.
  if (sampled.size() % bands != 0) throw ValueError("sampled values do not hold whole pixels");
  quorlib::values::ObservationRules rules;
  for (const auto& n : nodata)
    rules.nodata.push_back(n ? std::vector<quorlib::values::NodataValue>{*n}
                             : std::vector<quorlib::values::NodataValue>{});
  rules.zero_nodata_pixels = false;
  std::vector<float> seen(sampled.size());
  std::vector<std::uint8_t> mask(sampled.size() / bands, 0);
  quorlib::values::observe<float, float>(sampled, static_cast<std::int64_t>(bands), rules, seen, mask, {}, masked);
  const double hi = unit_factor ? *unit_factor * (1.0 + 1e-9) : 0.0;
  // Only ever grown, so files with different band counts can share one range. A nodata span of one
  // entry, or none, makes bands 1, and all values then count towards band_largest[0].
  if (band_largest.size() < bands) band_largest.resize(bands);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const float v = seen[i];
    if (v != v) continue;  // a gap: NaN
    const double d = v;
    min = min ? std::min(*min, d) : d;
    max = max ? std::max(*max, d) : d;
    std::optional<double>& largest = band_largest[i % bands];
    largest = std::max(largest.value_or(0.0), std::abs(d));
    // A saturated value has already entered min, max and band_largest, so count can be 0 while max
    // is set.
    if (saturation && d == *saturation) continue;
    unsaturated_max = unsaturated_max ? std::max(*unsaturated_max, d) : d;
    ++count;
    in_unit += unit_factor && d >= 0.0 && d <= hi ? 1 : 0;
  }
}

ValueRange sample_tiff_series(std::span<const std::string> files, std::int64_t values, std::string_view dtype) {
  ValueRange range;
  range.unit_factor = quorlib::values::reflectance_factor(dtype);
  range.saturation = quorlib::values::saturation_value(dtype);
  const std::vector<std::int64_t> frames = sample_frames(static_cast<std::int64_t>(files.size()));
  if (frames.empty()) return range;
  const std::int64_t per_frame = std::max<std::int64_t>(1, values / static_cast<std::int64_t>(frames.size()));
  std::vector<float> buf;
  std::vector<std::uint8_t> masked;
  for (const std::int64_t f : frames) {
    // Windows added before a later one of the same frame throws stay in the range.
    try {
      const GeoTiff tif(files[static_cast<std::size_t>(f)]);
      const int bands = tif.band_count();
      std::vector<std::optional<double>> nodata(static_cast<std::size_t>(std::max(bands, 0)));
      for (int b = 0; b < bands; ++b) nodata[static_cast<std::size_t>(b)] = tif.nodata(b);
      for (const PixelWindow& w : frame_sample_windows(tif.height(), tif.width(), bands, per_frame)) {
        buf.resize(static_cast<std::size_t>((w.r1 - w.r0) * (w.c1 - w.c0) * bands));
        tif.read_window_interleaved(w.c0, w.r0, w.c1 - w.c0, w.r1 - w.r0, buf);
        masked.resize(buf.size());
        const bool has_mask = tif.read_mask_window_interleaved(w.c0, w.r0, w.c1 - w.c0, w.r1 - w.r0, masked);
        range.add(buf, nodata, has_mask ? std::span<const std::uint8_t>(masked) : std::span<const std::uint8_t>());
      }
    } catch (const Error&) {
      // An unreadable frame tells nothing about the others; the encoder reports it when it reads the frame.
    }
  }
  return range;
}

}  // namespace quorlib::raster
