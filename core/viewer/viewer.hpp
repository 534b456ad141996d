// The desktop viewer's pixel and layout arithmetic: the main window's size and
// position, process DPI awareness behind a table of system calls, the sample
// grid of a render, gathers of overview pixels and masks, contrast-stretch
// samples and bounds, the 8-bit composition of RGB, grey and NDVI pictures,
// colour-map lookup, the colour-bar raster, and the fit of a picture to the
// canvas. Everything works on spans of row-major arrays; nothing here knows
// the GUI toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlib::viewer {

// ------------------------------------------------------------------ window

struct WindowGeometry {
  long width = 0, height = 0, left = 0, top = 0;
  long min_width = 0, min_height = 0;
  std::string text() const;  // "1689x885+115+97"
};

// The main window on a screen of the given size: 88 % x 82 % of it, clamped
// to 960..1800 x 640..1200 and then to the screen, centred.
WindowGeometry root_geometry(long screen_width, long screen_height);

// Toolkit scaling (pixels per point) for a measured pixels-per-inch value.
inline double tk_scaling(double pixels_per_inch) { return pixels_per_inch / 72.0; }

// The system calls of process DPI awareness. Each entry may be empty (the
// library or entry point is missing); any of them may throw.
struct DpiApi {
  std::function<bool()> is_windows;
  // SetProcessDpiAwarenessContext of user32, when it exists.
  std::function<void(std::intptr_t)> set_awareness_context;
  // SetProcessDpiAwareness of shcore: its result.
  std::function<long(int)> set_process_awareness;
  // SetProcessDPIAware of user32.
  std::function<void()> set_process_dpi_aware;
};

inline constexpr std::intptr_t kPerMonitorAwareV2 = -4;
inline constexpr int kProcessPerMonitorAware = 2;

// The best awareness the table offers; every failure ends it quietly.
void enable_high_dpi(const DpiApi& api);
// The table of the running system (empty entries off Windows).
DpiApi system_dpi_api();

// ------------------------------------------------------------------- texts

// A decimal integer text as Python's int() reads it: surrounding blanks,
// an optional sign, digits with single underscores between them. Throws
// ValueError otherwise. Values beyond 64 bits saturate.
std::int64_t parse_int_text(std::string_view text);

// The date text of a stored observation made ready for ISO parsing: the
// first blank becomes "T" when there is no "T"; a trailing "Z", an offset
// after "+" (from index 10) or after the last "-" (from index 11) is dropped.
std::string naive_iso_text(std::string_view s);

// Display bands for a cube of C bands: [0, 3, 2], [0, 1, 2] or [0].
std::vector<std::int64_t> default_bands(std::int64_t bands);
// 8-bit data ("uint8", "int8", any "byte" in any letter case) shows unstretched.
bool display_referred(std::string_view dtype);
// The notice of a large frame in mode "tcnn_cuda", or nothing.
std::optional<std::string> large_frame_line(std::string_view mode, std::int64_t height, std::int64_t width,
                                            std::int64_t pixel_limit, std::int64_t max_render_dim);

// ---------------------------------------------------------------- sampling

// n integers evenly spaced from a to b, both included, rounded half to even.
std::vector<std::int64_t> even_spacing(double a, double b, std::int64_t n);

struct RenderWindow {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t render_w = 1, render_h = 1;
};
// The window of a render (a region, or the whole H x W image) and its grid size.
RenderWindow render_window(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                           std::int64_t width, std::int64_t max_render_dim);

// Index of the value nearest t; the lowest index on a tie; 0 when empty.
std::size_t nearest_index(std::span<const double> values, double t);

// Gathers of a row-major (rows x cols x bands) array at the pairs (ri[r], ci[c]).
std::vector<float> gather_pixels(std::span<const float> src, std::int64_t rows, std::int64_t cols, std::int64_t bands,
                                 std::span<const std::int64_t> ri, std::span<const std::int64_t> ci);
// Nodata (1) where the valid-pixel mask (H x W, nonzero = valid) is 0.
std::vector<std::uint8_t> gather_nodata(std::span<const std::uint8_t> valid, std::int64_t rows, std::int64_t cols,
                                        std::span<const std::int64_t> ri, std::span<const std::int64_t> ci);
// 1 for each pixel of (n x bands) with a band that is not finite.
std::vector<std::uint8_t> nonfinite_pixels(std::span<const float> values, std::int64_t bands);

// ----------------------------------------------------------------- stretch

// The values of the pixels (n x bands) whose bands are all finite and not all
// zero, pixel after pixel.
std::vector<float> stretch_sample(std::span<const float> pixels, std::int64_t bands);
// Percentile by linear interpolation between closest ranks of sorted values.
double percentile(std::span<const double> sorted, double q);
// The percentage a stretch mode cuts at each end; none for "None" and
// "Optimized Linear".
std::optional<double> stretch_clip(std::string_view mode);
// (low, high) of a non-empty sample in a stretch mode.
std::pair<double, double> stretch_bounds(std::span<const float> sample, std::string_view mode);

// ------------------------------------------------------------- composition

// A float to 8 bits: NaN 0, infinities to the float range, clipped to 0..1,
// times 255, truncated.
std::uint8_t unit_to_u8(float v) noexcept;

// The (rows x cols x 3) planes of the chosen bands, each index capped at C-1.
std::vector<float> select_bands(std::span<const float> values, std::int64_t bands,
                                std::span<const std::int64_t> band_list);
// Every tenth row and column of (rows x cols x 3) as pixels, less those nodata marks.
std::vector<float> every_tenth(std::span<const float> rgb, std::int64_t rows, std::int64_t cols,
                               const std::uint8_t* nodata);
// RGB bytes of (rows x cols x 3): (v - vmin) / max(vmax - vmin, 1e-6) when
// stretched, else v as it is; nodata pixels black.
std::vector<std::uint8_t> rgb_to_u8(std::span<const float> rgb, bool stretched, double vmin, double vmax,
                                    const std::uint8_t* nodata);
// Grey bytes of band 0, stretched from its own valid minimum to maximum.
std::vector<std::uint8_t> grey_to_u8(std::span<const float> values, std::int64_t bands, const std::uint8_t* nodata);
// (nir - red) / (nir + red + 1e-8) of bands 0 and 1; NaN where nodata marks.
std::vector<float> ndvi(std::span<const float> values, std::int64_t bands, const std::uint8_t* nodata);

// ------------------------------------------------------------------ colour

// A colour map: 256 RGBA entries with channels 0..1.
using ColourTable = std::span<const float>;

struct ValueRange {
  double vmin = 0.0, vmax = 1.0;
};
// The bounds a colour mapping uses: the given ones, else the smallest and
// largest non-NaN values, else 0.0 and 1.0.
ValueRange colour_range(std::span<const float> values, std::optional<double> vmin, std::optional<double> vmax);
// RGB bytes of each value through the table over [vmin, vmax]; NaN black.
std::vector<std::uint8_t> colourize(std::span<const float> values, ColourTable table, ValueRange range);

struct ColourBarSize {
  std::int64_t h_bucket = 64, cb_width = 12;
  std::int64_t width() const { return cb_width + kLabelWidth; }
  static constexpr std::int64_t kLabelWidth = 120;
};
ColourBarSize colour_bar_size(std::int64_t height);
// The bar raster without labels: the gradient strip (top row the table's
// last colour) at the left of a black label area.
std::vector<std::uint8_t> colour_bar(ColourTable table, const ColourBarSize& size);
// Gap between a picture of this width and its colour bar.
inline std::int64_t colour_bar_pad(std::int64_t width) { return std::max<std::int64_t>(4, width / 100); }

// An RGB picture pasted into a black canvas with the bar at its right,
// centred vertically. Returns the canvas and its (width, height).
struct Raster {
  std::vector<std::uint8_t> pixels;
  std::int64_t width = 0, height = 0;
};
Raster with_colour_bar(std::span<const std::uint8_t> picture, std::int64_t width, std::int64_t height,
                       std::span<const std::uint8_t> bar, std::int64_t bar_width, std::int64_t bar_height);

// --------------------------------------------------------------------- fit

struct CanvasFit {
  std::int64_t canvas_w = 0, canvas_h = 0;
  double scale = 1.0;
  std::int64_t fitted_w = 1, fitted_h = 1;
  std::int64_t offset_x = 0, offset_y = 0;
};
// A picture of w x h fitted into the canvas and centred; a canvas side below
// 10 counts as 800 (width) or 600 (height); the fit is at least 1 x 1.
CanvasFit fit_to_canvas(std::int64_t canvas_w, std::int64_t canvas_h, std::int64_t w, std::int64_t h);

}  // namespace quorlib::viewer
