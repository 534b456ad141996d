// The viewer's interaction arithmetic: canvas drags to full-resolution
// regions, canvas clicks to pixels, the axis limits, band choice and legend
// of the pixel time-series chart, the adapter preselection of the device
// dialog, and the texts of the information and cache dialogs. Numbers are
// written the way Python writes them (repr, format with fixed decimals,
// thousands separators); nothing here knows the GUI toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlib::viewer {

// ------------------------------------------------------------ coordinates

// How a picture of the last render sits on the canvas and what it shows.
struct ShownPicture {
  double scale = 1.0;
  double offset_x = 0.0, offset_y = 0.0;
  // (left, top, right, bottom) of the full-resolution window rendered and the
  // render's (width, height); absent before the first render.
  std::optional<std::array<std::int64_t, 4>> extent;
  std::array<std::int64_t, 2> dims{1, 1};
};

struct CropOutcome {
  enum class Kind { Ignored, Invalid, Region } kind = Kind::Ignored;
  std::array<std::int64_t, 4> region{};  // (left, top, right, bottom), set for Region
};

// A drag from (x0, y0) to (x1, y1) in canvas pixels mapped to a region of the
// W x H grid: Ignored when under 10 pixels on a side or nothing rendered yet,
// Invalid when the mapped region is empty.
CropOutcome crop_from_drag(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                           const ShownPicture& shown, std::int64_t width, std::int64_t height);

// The full-resolution (row, column) under a canvas point; it may lie outside
// the grid (the caller checks the bounds).
std::pair<std::int64_t, std::int64_t> pixel_from_click(double cx, double cy, const ShownPicture& shown);

// True when (row, col) lies on the width x height grid.
inline bool on_grid(std::int64_t row, std::int64_t col, std::int64_t width, std::int64_t height) noexcept {
  return col >= 0 && col < width && row >= 0 && row < height;
}

// ------------------------------------------------------------ click modes

// The canvas's two click modes: selecting a region, and opening the time
// series of the pixel clicked. At most one is on after a switch.
struct ClickModes {
  bool crop = false, series = false;
};
// What a switch changes besides the modes: whether the selection rectangle
// goes, whether the crop button's text follows the mode, and (for the
// time-series switch) the canvas cursor, the series button's text and the
// crop button's state.
struct ModeSwitch {
  ClickModes modes;
  bool drop_rectangle = false, sync_crop_button = false;
  bool drop_before_sync = false;  // the rectangle goes before the crop button follows
  std::optional<std::string> cursor, series_text, crop_state;
};
ModeSwitch toggle_crop_mode(ClickModes m);
ModeSwitch toggle_series_mode(ClickModes m);
std::string crop_button_text(bool crop);
enum class Press { None, StartSelection, SeriesClick };
Press press_action(ClickModes m) noexcept;

// ------------------------------------------------------------ time series

// The titles of the pixel time-series window and its chart.
std::string series_window_title(std::int64_t row, std::int64_t col);
std::string series_chart_title(std::int64_t row, std::int64_t col);
inline constexpr const char* kSeriesYLabel = "Reflectance / Value";

// Lower and upper Y limits of curves holding these values (NaN dropped):
// a 30 % margin around a span of at least 0.1, floored at 0; 0..1 without values.
std::pair<double, double> series_y_limits(std::span<const double> values);

struct SeriesBand {
  std::int64_t position = 0;
  std::string label;
};
// The bands a choice selects: "ALL" (the first ten as B1..B10) or "Band k".
std::vector<SeriesBand> series_bands(std::string_view choice, std::int64_t bands);
// The limits of the curves of `bands` in a row-major (rows x cols) series;
// IndexError for a band beyond the columns.
std::pair<double, double> series_y_limits(std::span<const double> series, std::int64_t cols,
                                          std::span<const SeriesBand> bands);
inline std::int64_t legend_columns(std::size_t selected) {
  return static_cast<std::int64_t>(std::min<std::size_t>(selected + 1, 3));
}
// The colour of the i-th curve: r, g, b, c, m, y, k, then again.
std::string_view series_colour(std::size_t i) noexcept;

// ---------------------------------------------------------------- devices

struct AdapterChoice {
  std::int64_t index = 0;
  bool preferred = false;
  std::string text;  // backend ": " name
};
// Position in the list of the adapter shown first: the index preference,
// else the text preference (case-insensitive, inside backend and name),
// else the first preferred adapter, else the first. Adapters are matched by
// their index value, not their position. The list must not be empty.
std::size_t preselected_adapter(std::span<const AdapterChoice> adapters, std::optional<std::int64_t> index_pref,
                                std::string_view text_pref);

// ------------------------------------------------------------------ texts

// An integer with "," between groups of three digits.
std::string thousands(std::int64_t v);
// A byte count in multiples of 1024: "512 B", "1.5 KB", ..., TB at most.
std::string human_bytes(double n);
// Bytes of one value of a numeric type name; 1 when unknown.
std::int64_t dtype_item_size(std::string_view dtype) noexcept;
// Bytes as MiB with one decimal ("150.0 MiB"); "0 MiB" for 0 when zero_plain.
std::string mib_text(double bytes, bool zero_plain);
// Memory of a device in GiB with one decimal.
std::string gib_text(double bytes);

// The authority code a WKT text gives itself: "NAME:CODE" from the ID (WKT2)
// or AUTHORITY (WKT1) element directly inside its top-level element, for
// example "EPSG:32633" from PROJCS["WGS 84 / UTM zone 33N",...,
// AUTHORITY["EPSG","32633"]]. Nothing for a text that is not WKT or whose
// top-level element names no authority (the IDs of nested elements, such as
// the datum's, say nothing of the whole). No database is consulted.
std::optional<std::string> wkt_authority_code(std::string_view wkt);

// The CRS cell of the model information summary, at most max_chars code
// points wide: the authority code where the text has one, else the text
// with its white space runs as single blanks, cut with "…" when longer.
// `whole` tells whether the cell shows the whole text (then no copyable
// field of the whole text is needed beside it).
struct CrsCell {
  std::string text;
  bool whole = true;
};
CrsCell crs_cell(std::string_view crs, std::size_t max_chars);

// The model information table's lines: at most 12 rows visible, at least 3.
inline std::int64_t info_table_rows(std::size_t rows) {
  return static_cast<std::int64_t>(std::min<std::size_t>(std::max<std::size_t>(rows, 3), 12));
}
inline std::int64_t info_min_height(std::size_t rows) {
  return 300 + 26 * static_cast<std::int64_t>(std::min<std::size_t>(rows, 12));
}

}  // namespace quorlib::viewer
