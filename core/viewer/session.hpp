// The viewer's session rules: the stretch and decode-mode tables, the counts
// read from the environment, the command line of the `view` command, what an
// open reports, the time slider and the steps between observations, the plan
// of a render (overview or decode, which mask applies), the kind of picture
// a display mode makes, and which commands wait while an export runs.
// Nothing here knows the GUI toolkit: the binding reads the widgets and the
// instance state, asks these rules, and drives the widgets with the answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/viewer.hpp"

namespace quorlib::viewer {

// ----------------------------------------------------------------- tables

// The contrast-stretch modes in menu order; the clipping ones are those
// stretch_clip() answers for.
inline constexpr std::array<const char*, 6> kStretchModes = {"None",      "Linear",    "Linear 1%",
                                                             "Linear 2%", "Linear 5%", "Optimized Linear"};
// The decode modes of the Mode menu; only tcnn_cuda goes without the native extension.
inline constexpr std::array<const char*, 4> kDecodeModes = {"native_wgpu", "native_cuda", "native_cpu", "tcnn_cuda"};
bool decode_mode_offered(std::string_view mode, bool native_available) noexcept;

// The commands of the File and Tools menus: a label and the viewer method it
// calls; an entry without a label is a separator. The File menu ends with
// Exit, which quits the event loop.
struct MenuCommand {
  const char* label;
  const char* method;
};
inline constexpr MenuCommand kSeparator{nullptr, nullptr};
inline constexpr std::array<MenuCommand, 9> kFileMenu = {{{"Open Model...", "load_model"},
                                                          {"Load Mask (Optional)...", "load_mask"},
                                                          kSeparator,
                                                          {"Save Current View as TIF (Visual)...", "save_current_view_as_tif"},
                                                          kSeparator,
                                                          {"Export Current Frame (Raw Data)...", "save_current_frame_raw"},
                                                          {"Export Time Series (Raw Data)...", "save_time_series_raw"},
                                                          kSeparator,
                                                          {"Export GIF Animation...", "export_gif_animation"}}};
inline constexpr std::array<MenuCommand, 5> kToolsMenu = {{{"WGPU Adapter...", "show_wgpu_adapter_dialog"},
                                                           {"CUDA Device...", "show_cuda_device_dialog"},
                                                           {"Chunk Cache...", "show_chunk_cache_dialog"},
                                                           kSeparator,
                                                           {"Model Info...", "show_model_info_dialog"}}};

// The file kinds the open and save dialogs offer: a name and its patterns.
struct FileKind {
  const char* name;
  const char* patterns;
};
inline constexpr std::array<FileKind, 2> kContainerFiles = {{{"QRVA Container", "*.qrva"}, {"All Files", "*.*"}}};
inline constexpr std::array<FileKind, 1> kGeoTiffFiles = {{{"GeoTIFF", "*.tif;*.tiff"}}};  // masks and views
inline constexpr std::array<FileKind, 1> kRawFrameFiles = {{{"GeoTIFF", "*.tif"}}};
inline constexpr std::array<FileKind, 1> kGifFiles = {{{"GIF", "*.gif"}}};

// The viewer's limits: decoded chunk models kept and WGPU decoder slots
// (each overridable by its environment variable), the largest side of a
// render's sample grid, and the frame size above which tcnn_cuda gives notice.
inline constexpr const char* kViewerTitle = "Quorvia Orbiscope Viewer";
inline constexpr long kDefaultCachedChunks = 9;
inline constexpr long kDefaultWgpuSlots = 9;
inline constexpr const char* kCachedChunksVariable = "QUORLIB_VIEWER_MAX_CACHED_CHUNKS";
inline constexpr const char* kWgpuSlotsVariable = "QUORLIB_VIEWER_WGPU_SLOTS";
inline constexpr std::int64_t kMaxRenderDim = 1600;
inline constexpr std::int64_t kFullCoordPixelLimit = 50'000'000;

// A count from the environment: the text read as Python's int(), at least 1
// (and at most LONG_MAX); the fallback when the variable is unset.
long environment_count(const std::optional<std::string>& text, long fallback);

// ------------------------------------------------------------ command line

inline constexpr const char* kViewUsage = "usage: view [FILE]\n";
inline constexpr const char* kViewHelp =
    "usage: view [FILE]\n\nOpens the desktop viewer, with FILE (a .qrva container) loaded when given.";
enum class ViewCommand { Usage, Help, Run };
// What `view` does with its arguments: more than one is a usage error (exit
// 2), a single "-h" or "--help" prints the help (exit 0), else it runs.
ViewCommand view_command(std::size_t count, std::string_view first);

// GDAL's data folder inside an interpreter installation at `prefix`: the
// first of Library/share/gdal and share/gdal holding gdalvrt.xsd.
std::optional<std::string> gdal_data_folder(std::string_view prefix);

// ------------------------------------------------------------------ opening

std::string window_title(std::string_view file_name);
std::string overview_line(std::string_view rows, std::string_view cols);
// The lines an open prints about the container, the chunk cache and, with a
// shared WGPU decoder pool, its slots.
std::vector<std::string> opened_lines(std::size_t chunks, std::string_view height, std::string_view width,
                                      std::string_view cached_chunks, const std::optional<std::string>& pool_slots);
// The lines of an open whose reader has a mask.
std::vector<std::string> mask_lines(bool mask_is_static, bool apply_mask);

// --------------------------------------------------------------- the slider

// A slider value renders again when it lies 10 s or more from the last
// rendered one (or nothing was rendered).
inline constexpr double kSliderRenderStep = 10.0;
bool slider_renders(double ts, const std::optional<double>& last_rendered) noexcept;

struct DateLabel {
  std::string text;
  const char* colour;  // "blue" on a day with an observation, else "black"
};
DateLabel date_label(std::string_view day, bool observed);

// The slider value under a press at x of a slider `width` wide running from
// `from` to `to`; nothing for a slider without width.
std::optional<double> slider_value_at(double x, double width, double from, double to) noexcept;

struct ObservationStep {
  std::size_t index = 0;
  double target = 0.0;
};
// The observation `step` places from the one nearest `current` (clamped to
// the first and last); nothing when there is none or the slider is already there.
std::optional<ObservationStep> step_observation(std::span<const double> times, double current, std::int64_t step);
std::string jump_line(std::size_t index, std::size_t count, std::string_view when);

// ---------------------------------------------------------------- rendering

struct RenderInputs {
  bool apply_mask = false, has_mask = false;
  bool external_mask = false;  // an external mask is loaded
  bool overview = false;       // the container has an overview
  bool region = false;         // a region is selected
  std::size_t t_idx = 0;
};
struct RenderPlan {
  bool use_overview = false;    // sample the overview instead of decoding
  bool external_marks = false;  // nodata from the external mask at the sample grid
  bool reader_masks = false;    // the reader applies its own mask; nodata where values are not finite
};
// The overview holds observation 0 of the whole grid unmasked: it serves when
// that is what is shown and no external mask must apply.
RenderPlan plan_render(const RenderInputs& in) noexcept;

// The render window and its rows and columns at full resolution.
struct SampleGrid {
  RenderWindow window;
  std::vector<std::int64_t> rows, cols;
};
SampleGrid sample_grid(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                       std::int64_t width, std::int64_t max_render_dim);
// The overview (rows x cols x bands) sampled at the render's grid size:
// render_h rows and render_w columns evenly spaced over the whole overview.
std::vector<float> overview_pixels(std::span<const float> overview, std::int64_t rows, std::int64_t cols,
                                   std::int64_t bands, const RenderWindow& window);

enum class Composite { Ndvi, Grey, Rgb };
// The picture a display mode makes of a window of `bands` bands: NDVI
// through a colour map (two bands at least), else grey below three bands,
// else RGB. Throws ValueError "Unknown mode ..." for other modes.
Composite composite_kind(std::string_view mode, std::int64_t bands);
void check_display_mode(std::string_view mode);
inline constexpr const char* kNdviColourMap = "RdYlGn";
inline constexpr double kNdviMin = -1.0, kNdviMax = 1.0;
// The RGB bands: the chosen ones, or 0, 1, 2 when none are chosen; three exactly.
std::vector<std::int64_t> composite_bands(std::span<const std::int64_t> chosen);
// RGB is stretched in every mode but "None".
inline bool stretched(std::string_view stretch_mode) { return stretch_mode != "None"; }
std::string stretch_line(std::string_view mode, double low, double high);
// The RGB bounds in use: the stretch's, else 0 and 1.
ValueRange stretch_range(std::optional<double> low, std::optional<double> high);

// --------------------------------------------------------------- exporting

inline constexpr const char* kExportRunningText = "An export is running.";
// Whether a command waits while the export `running` ("series", "gif") runs:
// every command does, except that region commands wait only for the raw
// series, whose file names were fixed when it started.
bool export_blocks(const std::optional<std::string>& running, bool region_command) noexcept;

}  // namespace quorlib::viewer
