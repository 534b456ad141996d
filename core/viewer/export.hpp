// What the viewer's exports compute before a file is written: the window of a
// raw frame and its georeference, the georeference of a rendered view (which
// follows the render's sample grid), band-first reordering and grey to RGB
// of 8-bit pictures, the size of a scaled animation frame, the animation's
// settings from the dialog's texts, the file names the save dialogs offer,
// the GIF dialog's range and texts, and the GeoTIFF writes of a raw frame and
// of a rendered view.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::viewer {

// Affine coefficients (a, b, c, d, e, f): x = a*col + b*row + c, y = d*col + e*row + f.
using Affine = std::array<double, 6>;

// The affine of a window whose top-left pixel corner is (left, top).
Affine translated(const Affine& t, double left, double top) noexcept;

// The full-resolution window of a raw export: the region (left, top, right,
// bottom), or the whole height x width grid. Nothing is clamped.
struct RawWindow {
  std::int64_t row_off = 0, col_off = 0, height = 0, width = 0;
  bool cropped = false;
};
RawWindow raw_window(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                     std::int64_t width) noexcept;
// The window's affine: the file's, moved to the region's corner when cropped.
Affine raw_window_transform(const Affine& file, const RawWindow& w) noexcept;

// The affine of a rendered picture whose columns sample the dataset columns
// left .. right-1 evenly over render_w columns (first and last included) and
// whose rows sample top .. bottom-1 over render_h rows: each picture pixel's
// centre lands on the centre of the dataset pixel it shows, and a picture
// wider than render_w (a colour bar) goes on at the same step.
Affine view_transform(const Affine& file, std::int64_t left, std::int64_t top, std::int64_t right,
                      std::int64_t bottom, std::int64_t render_w, std::int64_t render_h) noexcept;

// (rows, cols, bands) bytes as (bands, rows, cols).
std::vector<std::uint8_t> band_first(std::span<const std::uint8_t> interleaved, std::int64_t rows, std::int64_t cols,
                                     std::int64_t bands);
// Grey bytes as RGB triplets with the value in all three channels.
std::vector<std::uint8_t> grey_to_rgb(std::span<const std::uint8_t> grey);

// The size of an animation frame scaled from width x height: each side times
// scale, truncated, at least 1.
std::array<std::int64_t, 2> scaled_frame_size(std::int64_t width, std::int64_t height, double scale) noexcept;

// The longest frame delay a GIF holds: 65535 hundredths of a second.
inline constexpr std::int64_t kMaxGifDelayMs = 655350;

struct GifSettings {
  std::int64_t interval_ms = 0;  // as given, a positive integer
  double scale = 1.0;            // 0.1 .. 1.0
  std::int64_t delay_ms() const noexcept { return interval_ms < kMaxGifDelayMs ? interval_ms : kMaxGifDelayMs; }
  bool delay_clamped() const noexcept { return interval_ms > kMaxGifDelayMs; }
};
inline constexpr const char* kBadInterval = "Invalid interval value. Must be a positive integer.";
inline constexpr const char* kBadScale = "Invalid scale value. Must be between 0.1 and 1.0.";
// The settings of the animation dialog, or the message of the first bad
// field: the interval as a decimal integer text, the scale as a number (none
// when its text is not one).
struct GifSettingsResult {
  std::optional<GifSettings> settings;
  std::string error;
};
GifSettingsResult gif_settings(std::string_view interval_text, std::optional<double> scale);

// The texts the GIF dialog opens with.
inline constexpr const char* kGifInterval = "500";
inline constexpr const char* kGifScale = "0.5";
// The dialog's fields, top to bottom: a caption and the variable it edits,
// through a choice among the observation dates or a free entry.
struct GifField {
  const char* caption;
  const char* variable;
  bool date_choice;
};
inline constexpr std::array<GifField, 4> kGifFields = {{{"Start Date:", "start_var", true},
                                                        {"End Date:", "end_var", true},
                                                        {"Frame Interval (ms):", "interval_var", false},
                                                        {"Resolution Scale (0.1-1.0):", "scale_var", false}}};
// The dialog's information line: the display mode, the RGB bands (their
// Python list text) in RGB mode, and whether a region is selected.
std::string gif_info_text(std::string_view mode, std::string_view bands_text, bool cropped);

// The observations from the chosen start to end date (positions in the
// dialog's list), or the message of a choice that is no range.
struct GifRange {
  std::size_t first = 0, last = 0;  // both included
  std::string error;                // empty for a range
};
GifRange gif_range(std::span<const std::string> dates, std::string_view start, std::string_view end);
// The notice of an interval longer than a GIF holds, or nothing.
std::optional<std::string> gif_delay_notice(const GifSettings& settings);
// The progress line after frame i (from 0) of count: every fifth frame.
std::optional<std::string> gif_progress_line(std::size_t i, std::size_t count);

// The lines and messages of the exports' progress.
std::string series_start_line(std::size_t frames);
std::string series_done_text(std::size_t written, std::string_view folder);
std::string gif_start_line(std::size_t frames);
std::string gif_skip_line(std::size_t i);
std::string gif_saving_line(std::size_t frames);

// ------------------------------------------------------------- file names

// The names the save dialogs offer: the raw frame of a day ("Raw_20200105_Crop.tif"),
// the stem of a day in a raw series ("20200105_Full"), a rendered view
// ("QRVA_RGB_20200105.tif") and an animation ("QRVA_NDVI_2020-01-05_2020-03-01.gif").
inline const char* window_kind(bool cropped) noexcept { return cropped ? "Crop" : "Full"; }
std::string raw_frame_name(std::string_view day, bool cropped);
std::string raw_series_stem(std::string_view day, bool cropped);
std::string view_file_name(std::string_view mode, std::string_view day);
std::string gif_file_name(std::string_view mode, std::string_view start, std::string_view end);

// ----------------------------------------------------------- georeference

// The grid of the last render: the full-resolution window (left, top,
// right, bottom) and the render's size.
struct RenderedGrid {
  std::array<std::int64_t, 4> extent{};
  std::int64_t render_w = 1, render_h = 1;
};
// The affine of a picture of width x height to be saved: on the render's
// sample grid when the picture is the last render's (as high, at least as
// wide: a colour bar only widens it), else the file's moved to a region the
// picture shows at full resolution, else the file's.
Affine picture_transform(const Affine& file, const std::optional<RenderedGrid>& rendered,
                         const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t width,
                         std::int64_t height) noexcept;

// ----------------------------------------------------------------- writes

// Float32 values of (rows, columns, bands) as a GeoTIFF replacing `path`:
// LZW with horizontal differencing, NaN nodata, and "Band_k" descriptions
// when describe_bands.
void write_raw_frame(const std::string& path, std::span<const float> values, std::int64_t rows, std::int64_t cols,
                     std::int64_t bands, const Affine& transform, const std::string& crs, bool describe_bands);
// An 8-bit picture of (rows, columns, bands) as a band-sequential LZW BigTIFF replacing `path`.
void write_view(const std::string& path, std::span<const std::uint8_t> pixels, std::int64_t rows, std::int64_t cols,
                std::int64_t bands, const Affine& transform, const std::string& crs);

}  // namespace quorlib::viewer
