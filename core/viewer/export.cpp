/*
 * Computes the windows, georeferences, settings, names and messages of the viewer's exports and
 * hands finished pixels to the GeoTIFF writer. A raw export goes from raw_window through
 * raw_window_transform to write_raw_frame, while a picture takes its affine from picture_transform
 * and ends in write_view. An animation's dialog texts are checked by gif_settings and gif_range,
 * which report bad input as a message in the result, whereas mismatched shapes in the pixel
 * functions throw ValueError. No state is kept between calls, so the caller must carry the window,
 * the rendered grid and the settings from one step to the next.
 */
#include "viewer/export.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "common/band_names.hpp"
#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/grid_transform.hpp"
#include "export/export.hpp"
#include "viewer/viewer.hpp"

namespace quorlib::viewer {
namespace {

// The sign is tested before the cast because a negative number would turn into a huge unsigned
// one; -1 would become the largest std::size_t.
std::size_t extent(std::int64_t n, const char* what) {
  if (n < 0) throw ValueError(std::string(what) + " must not be negative");
  return static_cast<std::size_t>(n);
}

}  // namespace

Affine translated(const Affine& t, double left, double top) noexcept {
  return derived_grid(t, left, top);
}

// The region lists x before y but the window lists rows before columns: (10, 20, 110, 70) gives
// row offset 20, column offset 10, height 50 and width 100. A region that covers the whole grid
// still counts as cropped, which also decides between "Crop" and "Full" in the file names.
RawWindow raw_window(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                     std::int64_t width) noexcept {
  if (!region) return {0, 0, height, width, false};
  const auto [left, top, right, bottom] = *region;
  return {top, left, bottom - top, right - left, true};
}

// The column offset goes first here, as left, although RawWindow holds the row offset first.
Affine raw_window_transform(const Affine& file, const RawWindow& w) noexcept {
  if (!w.cropped) return file;
  return translated(file, static_cast<double>(w.col_off), static_cast<double>(w.row_off));
}

Affine view_transform(const Affine& file, std::int64_t left, std::int64_t top, std::int64_t right,
                      std::int64_t bottom, std::int64_t render_w, std::int64_t render_h) noexcept {
  // Picture column i shows dataset column left + i * sx (sx = 1 for a single
  // column), so picture position x maps to dataset position
  // left + 0.5 + (x - 0.5) * sx: pixel centres on pixel centres.
  auto step = [](std::int64_t span, std::int64_t n) {
    // Both ends are sampled, so n samples span n - 1 steps. A single sample has no step, and the
    // 1.0 avoids a division by zero.
    return n > 1 ? static_cast<double>(span - 1) / static_cast<double>(n - 1) : 1.0;
  };
  const double sx = step(right - left, render_w), sy = step(bottom - top, render_h);
  // The origin is the outer corner of the first picture pixel, half a step before its centre. For
  // columns 0 to 99 drawn in 34 columns, sx is 99 / 33 = 3 and u0 is 0.5 - 1.5 = -1: the first
  // centre falls on 0.5 and the last on -1 + 33.5 * 3 = 99.5. At full resolution sx is 1 and u0 is
  // simply left.
  const double u0 = static_cast<double>(left) + 0.5 - 0.5 * sx;
  const double v0 = static_cast<double>(top) + 0.5 - 0.5 * sy;
  return derived_grid(file, u0, v0, sx, sy);
}

std::vector<std::uint8_t> band_first(std::span<const std::uint8_t> interleaved, std::int64_t rows, std::int64_t cols,
                                     std::int64_t bands) {
  const auto n = extent(bands, "bands");
  const auto pixels = static_cast<std::size_t>(checked_size({rows, cols}, "the picture"));
  // The loop below indexes by shape and not by the span's size, so a mismatch would read outside
  // the input or leave part of it out.
  if (static_cast<std::size_t>(checked_size({rows, cols, bands}, "the picture")) != interleaved.size())
    throw ValueError("picture data does not match its shape");
  std::vector<std::uint8_t> out(interleaved.size());
  // In a picture of four pixels and three bands, pixel 1 of band 2 moves from 1 * 3 + 2 = 5 to 2 *
  // 4 + 1 = 9. Each output byte is written once.
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t b = 0; b < n; ++b) out[b * pixels + p] = interleaved[p * n + b];
  return out;
}

std::vector<std::uint8_t> grey_to_rgb(std::span<const std::uint8_t> grey) {
  std::vector<std::uint8_t> out(3 * grey.size());
  for (std::size_t p = 0; p < grey.size(); ++p) out[3 * p] = out[3 * p + 1] = out[3 * p + 2] = grey[p];
  return out;
}

// 1001 x 1 at a scale of 0.5 gives 500 x 1. The test v >= 1.0 is also false for a NaN, so that too
// yields a side of 1 and never reaches the integer cast.
std::array<std::int64_t, 2> scaled_frame_size(std::int64_t width, std::int64_t height, double scale) noexcept {
  auto side = [scale](std::int64_t n) {
    const double v = std::trunc(static_cast<double>(n) * scale);
    return v >= 1.0 ? static_cast<std::int64_t>(v) : std::int64_t{1};
  };
  return {side(width), side(height)};
}

// The interval is checked first, so when both fields are bad only its message appears. It has no
// upper limit here: 700000 is accepted, and delay_ms later holds it to 655350.
GifSettingsResult gif_settings(std::string_view interval_text, std::optional<double> scale) {
  std::int64_t interval = 0;
  try {
    interval = parse_int_text(interval_text);
  } catch (const ValueError&) {
    return {std::nullopt, kBadInterval};
  }
  if (interval <= 0) return {std::nullopt, kBadInterval};
  // The range test is written as a negated "inside", because a NaN fails every comparison and
  // would slip through a test for "below 0.1 or above 1.0".
  if (!scale || !(*scale >= 0.1 && *scale <= 1.0)) return {std::nullopt, kBadScale};
  return {GifSettings{interval, *scale}, {}};
}

std::string gif_info_text(std::string_view mode, std::string_view bands_text, bool cropped) {
  std::string info = "Current Mode: " + std::string(mode);
  if (mode == "RGB") info += "\nRGB Bands: " + std::string(bands_text);
  if (cropped) info += "\nCrop Region: Active";
  return info;
}

// Dates are matched as exact text and compared by their position in the list, so the list must
// already be in time order. A repeated date resolves to its first position, and equal start and
// end dates give a range of one frame. On an error both positions are 0, which looks like a valid
// range, so the caller must read the error first.
GifRange gif_range(std::span<const std::string> dates, std::string_view start, std::string_view end) {
  auto position = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < dates.size(); ++i)
      if (dates[i] == text) return i;
    return std::nullopt;
  };
  const auto first = position(start), last = position(end);
  if (!first || !last) return {0, 0, "Invalid date selection."};
  if (*first > *last) return {0, 0, "Start date must be before end date."};
  return {*first, *last, {}};
}

// An interval of exactly 655350 ms still fits and gives no notice.
std::optional<std::string> gif_delay_notice(const GifSettings& settings) {
  if (!settings.delay_clamped()) return std::nullopt;
  return "Warning: a frame interval of " + std::to_string(settings.interval_ms) +
         " ms is beyond what a GIF holds; frames are shown for " + std::to_string(kMaxGifDelayMs) + " ms.";
}

// Frames count from 0 and are shown from 1: of 12 frames, those at 0, 5 and 10 report "1/12",
// "6/12" and "11/12". The last frame gets a line only when its position is a multiple of five.
std::optional<std::string> gif_progress_line(std::size_t i, std::size_t count) {
  if (i % 5 != 0) return std::nullopt;
  return "Progress: " + std::to_string(i + 1) + "/" + std::to_string(count);
}

std::string series_start_line(std::size_t frames) {
  return "Starting Batch Export of " + std::to_string(frames) + " frames...";
}

std::string series_done_text(std::size_t written, std::string_view folder) {
  return "Exported " + std::to_string(written) + " files to:\n" + std::string(folder);
}

std::string gif_start_line(std::size_t frames) { return "Generating GIF for " + std::to_string(frames) + " frames..."; }

std::string gif_skip_line(std::size_t i) { return "Skipping frame " + std::to_string(i + 1) + ": no image rendered"; }

std::string gif_saving_line(std::size_t frames) { return "Saving GIF with " + std::to_string(frames) + " frames..."; }

// The name is built on raw_series_stem, so a change to the stem also changes the name offered for
// a single frame.
std::string raw_frame_name(std::string_view day, bool cropped) {
  return "Raw_" + raw_series_stem(day, cropped) + ".tif";
}

std::string raw_series_stem(std::string_view day, bool cropped) {
  return std::string(day) + "_" + window_kind(cropped);
}

std::string view_file_name(std::string_view mode, std::string_view day) {
  return "QRVA_" + std::string(mode) + "_" + std::string(day) + ".tif";
}

std::string gif_file_name(std::string_view mode, std::string_view start, std::string_view end) {
  return "QRVA_" + std::string(mode) + "_" + std::string(start) + "_" + std::string(end) + ".gif";
}

Affine picture_transform(const Affine& file, const std::optional<RenderedGrid>& rendered,
                         const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t width,
                         std::int64_t height) noexcept {
  // The render is tried before the region, because a reduced picture of a region needs the
  // region's corner and the render's step. The height must match exactly, but the width may be
  // larger because of a colour bar.
  if (rendered && rendered->render_h == height && width >= rendered->render_w) {
    const auto [left, top, right, bottom] = rendered->extent;
    // The render's own width is passed and not the picture's. With a render 800 wide and a picture
    // 880 wide, using 880 would shrink the step and shift every column but the first.
    return view_transform(file, left, top, right, bottom, rendered->render_w, rendered->render_h);
  }
  if (region) {
    const auto [left, top, right, bottom] = *region;
    // Only an exact match in size shows that one picture pixel is one dataset pixel, which a plain
    // shift of the origin requires.
    if (width == right - left && height == bottom - top)
      return translated(file, static_cast<double>(left), static_cast<double>(top));
  }
  return file;
}

namespace {

// All three extents pass the sign check here, before count() multiplies them.
exchange::FrameShape frame_shape(std::int64_t rows, std::int64_t cols, std::int64_t bands) {
  return {extent(rows, "rows"), extent(cols, "columns"), extent(bands, "bands")};
}

}  // namespace

// The values are passed on as raw bytes in the order they arrive, unlike in write_view, which
// reorders its pixels. The count is checked first because the writer receives only bytes and a
// shape.
void write_raw_frame(const std::string& path, std::span<const float> values, std::int64_t rows, std::int64_t cols,
                     std::int64_t bands, const Affine& transform, const std::string& crs, bool describe_bands) {
  const auto shape = frame_shape(rows, cols, bands);
  if (shape.count() != values.size()) throw ValueError("raw values do not match their shape");
  exchange::WriteOptions options;
  options.nodata = std::numeric_limits<double>::quiet_NaN();
  options.creation_options = {"COMPRESS=LZW", "PREDICTOR=2"};
  if (describe_bands)
    for (std::size_t b = 0; b < shape.bands; ++b) options.band_descriptions.push_back(bands::export_band_description(b));
  exchange::write_geotiff_replacing(path, std::as_bytes(values), exchange::PixelType::float32, shape, {crs, transform},
                                    options);
}

void write_view(const std::string& path, std::span<const std::uint8_t> pixels, std::int64_t rows, std::int64_t cols,
                std::int64_t bands, const Affine& transform, const std::string& crs) {
  const auto shape = frame_shape(rows, cols, bands);
  exchange::WriteOptions options;
  options.creation_options = {"COMPRESS=LZW", "BIGTIFF=YES"};
  options.band_sequential = true;
  // The reordered planes and the band_sequential option belong together; changing one without the
  // other would mix up the bands. band_first also checks the pixel count against the shape, so a
  // mismatch throws before the writer is called and the existing file stays as it was.
  const auto planes = band_first(pixels, rows, cols, bands);
  exchange::write_geotiff_replacing(path, std::as_bytes(std::span(planes)), exchange::PixelType::uint8, shape,
                                    {crs, transform}, options);
}

}  // namespace quorlib::viewer
