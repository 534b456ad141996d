// The contents of the viewer's dialogs: the model information summary, its
// metric cells and its window's layout, the labels of the WGPU adapters and
// CUDA devices, the chunk cache's prompt and report, the band choices of the
// display settings and the texts of the time-series settings. The binding
// gathers the facts from the reader, the container and the device libraries,
// and lays these texts out in widgets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "viewer/region.hpp"
#include "viewer/viewer.hpp"

namespace quorlib::viewer {

// ------------------------------------------------------- model information

struct ModelFacts {
  std::string file_name;
  std::optional<std::int64_t> file_size;  // when the file exists
  std::array<std::int64_t, 4> dims{};     // T, H, W, C
  std::optional<std::string> crs;         // when the metadata names one
  std::string source_dtype;               // "" when the container does not say
  bool residuals = false;
  double scale_factor = 1.0;
};
using SummaryRows = std::vector<std::pair<std::string, std::string>>;
// The summary rows: file, size, dimensions, CRS, the raw cube's size and the
// compression ratio (for an existing file of a non-empty cube), quantisation,
// residuals and scale factor.
SummaryRows model_summary(const ModelFacts& facts);

inline constexpr const char* kNoMetricsNote = "No per-band quality metrics (metrics.json) stored in this file.";
inline constexpr const char* kPreResidualNote =
    "Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before residuals).";
std::string metrics_unit_note(std::string_view unit, const std::optional<std::string>& source);
std::string metadata_error_note(std::string_view error);

// A metric as stored: absent, a number, or a text that is no number.
struct MetricValue {
  std::optional<double> number;
  std::optional<std::string> text;  // set when the value is neither absent nor a number
  bool absent() const noexcept { return !number && !text; }
};
// A metric with nd decimals ("—" when absent, the text itself when no number).
std::string metric_text(const MetricValue& v, int decimals);
// The post-residual metric, with the pre-residual one in parentheses when present.
std::string metric_cell(const MetricValue& post, const MetricValue& pre, int decimals);
// A count with thousands separators ("—" when absent).
std::string count_cell(const std::optional<std::int64_t>& v);

struct InfoLayout {
  std::int64_t min_width = 600, min_height = 300;
  std::int64_t table_rows = 3;
  std::int64_t metric_width = 90;  // RMSE, MAE and Max columns
  std::string caption;
};
// The model information window for `rows` band rows, with or without
// pre-residual values.
InfoLayout info_layout(std::size_t rows, bool pre_residual);

// The columns of a dialog's table: key, heading, width, smallest width (none
// when the toolkit's default stays), anchor and whether it takes spare width.
struct TableColumn {
  const char* key;
  const char* heading;
  std::int64_t width;
  std::optional<std::int64_t> min_width;
  const char* anchor;
  bool stretch;
};
// The per-band accuracy table: band, PSNR, then RMSE, MAE and Max at
// metric_width, then the valid count.
std::vector<TableColumn> metrics_columns(std::int64_t metric_width);
extern const std::array<TableColumn, 5> kAdapterColumns;
extern const std::array<TableColumn, 4> kCudaColumns;
// Visible rows of the adapter table: 4 to 8.
inline std::int64_t adapter_table_rows(std::size_t adapters) {
  return static_cast<std::int64_t>(std::clamp<std::size_t>(adapters, 4, 8));
}

// ----------------------------------------------------------------- devices

// A device dialog: its title, size ("WxH") and smallest size, the note above
// the choice (wrapped at note_wrap pixels) and the choice's width in characters.
struct DeviceDialog {
  const char* title;
  const char* geometry;
  std::int64_t min_width, min_height;
  const char* note;
  std::int64_t note_wrap, choice_width;
};
inline constexpr DeviceDialog kWgpuDialog{"WGPU Adapter", "980x420", 760, 360,
                                          "Choose before opening a .qrva file. Existing WGPU devices are process-wide.",
                                          900, 86};
inline constexpr DeviceDialog kCudaDialog{"CUDA Device", "760x360", 620, 300,
                                          "Choose the CUDA device used by tcnn_cuda before opening a .qrva file.", 700,
                                          72};

struct AdapterRecord {
  std::int64_t index = 0;
  bool preferred = false;
  std::string backend, name, device_type, storage;
};
// "[i] backend: name (type)", with " [preferred]" for the preferred adapter.
std::string adapter_label(const AdapterRecord& a);
// The table's name cell: the name, with " [preferred]".
std::string adapter_name_cell(const AdapterRecord& a);
// Position of the adapter shown first (see preselected_adapter).
std::size_t preselected_record(const std::vector<AdapterRecord>& adapters, std::optional<std::int64_t> index_pref,
                               std::string_view text_pref);

struct CudaDevice {
  std::int64_t index = 0;
  std::string name, memory, capability;
};
CudaDevice cuda_device(std::int64_t index, std::string name, double total_memory, std::string_view major,
                       std::string_view minor);
std::string cuda_label(const CudaDevice& d);
// The device shown first: the current one, within the list.
std::size_t preselected_device(std::int64_t current, std::size_t count);

// ------------------------------------------------------------- chunk cache

struct DecoderPoolFacts {
  std::string slots, max_slots, uploads, hits;
  double resident_weight_bytes = 0;
};
// The question of the chunk cache dialog.
std::string chunk_cache_prompt(std::int64_t entries, double resident_bytes,
                               const std::optional<DecoderPoolFacts>& pool);
std::string chunk_cache_changed_line(std::string_view size, std::string_view released);
inline constexpr std::int64_t kMinCachedChunks = 1, kMaxCachedChunks = 256;

// ---------------------------------------------------------------- settings

// "Band 1" .. "Band C"; "Band 1" alone for a cube without bands when one_when_empty.
std::vector<std::string> band_labels(std::int64_t bands, bool one_when_empty);
// The positions the red, green and blue lists open at: bands 1, 3 and 2
// whatever is shown (so Apply without a change shows [0, 2, 1]), or the
// first for fewer than three bands.
std::array<std::size_t, 3> display_preselection(std::size_t labels);
// How many of the red, green and blue choices become the shown bands: none
// outside RGB mode, all three for a cube of three bands or more, else red only.
std::size_t display_band_count(std::string_view display_mode, std::int64_t bands);

inline constexpr std::array<const char*, 3> kSmoothMethods = {"None", "Simple", "Savitzky-Golay"};
extern const char* const kSeriesSettingsHelp;
// "ALL" and the band labels: the choices of the chart's band.
std::vector<std::string> series_band_choices(std::int64_t bands);

// -------------------------------------------------------------- colour bar

struct BarLabel {
  std::int64_t x = 0, y = 0;
  std::string text;
};
// The maximum at the top and the minimum at the bottom of the bar's label
// area, each with three significant digits.
std::array<BarLabel, 2> colour_bar_labels(const ColourBarSize& size, double vmin, double vmax);
// A number as Python's format(v, ".3g") writes it.
std::string three_significant(double v);

}  // namespace quorlib::viewer
