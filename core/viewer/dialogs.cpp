/*
 * Turns plain facts about a model, its devices, its cache and its bands into finished strings,
 * table columns and window sizes, without touching a widget or a file. The functions keep no
 * state, so they can be called in any order and the result depends on the arguments alone. Larger
 * texts build on smaller ones: metric_cell on metric_text, series_band_choices on band_labels, and
 * both device labels on bracketed. The preselection functions return positions, which fit only a
 * list shown in the same order as the one they were computed for.
 */
#include "viewer/dialogs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/checked.hpp"
#include "common/text.hpp"
#include "json/json.hpp"

namespace quorlib::viewer {
namespace {

// Non-ASCII characters are spelled as UTF-8 bytes, so the text does not depend on the encoding the
// compiler assumes for the source.
constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kTimes = " \xC3\x97 ";

// "[i] ", the head of a device's label.
std::string bracketed(std::int64_t index) {
  std::string text(1, '[');
  text += std::to_string(index);
  text += "] ";
  return text;
}

}  // namespace

// The order of the emplace_back calls is the order of the rows. Rows for the file size, the CRS,
// the raw size and the ratio are left out when their facts are absent, so a row must be found by
// its label and not by its position.
SummaryRows model_summary(const ModelFacts& f) {
  SummaryRows rows;
  rows.emplace_back("File", f.file_name);
  if (f.file_size) rows.emplace_back("File size", human_bytes(static_cast<double>(*f.file_size)));
  const auto& d = f.dims;
  // The literal is split before "C" because a hex escape takes every hex digit that follows:
  // "\x97C" would be read as one oversized escape.
  rows.emplace_back("Dimensions (T\xC3\x97H\xC3\x97W\xC3\x97" "C)", std::to_string(d[0]) + kTimes + std::to_string(d[1]) +
                                                                 kTimes + std::to_string(d[2]) + kTimes +
                                                                 std::to_string(d[3]));
  if (f.crs) rows.emplace_back("CRS", *f.crs);
  if (f.file_size && d[0] && d[1] && d[2] && d[3]) {
    const std::int64_t item = dtype_item_size(f.source_dtype);
    // A shape beyond 64 bits (or negative, from a damaged file) is sized in doubles.
    const auto exact = checked_product({d[0], d[1], d[2], d[3], item});
    // Converting each factor before multiplying keeps the arithmetic out of 64-bit integers, where
    // an oversized shape would overflow. The result may be rounded, which a size shown to a few
    // digits can bear.
    const double raw = exact ? static_cast<double>(*exact)
                             : static_cast<double>(d[0]) * static_cast<double>(d[1]) * static_cast<double>(d[2]) *
                                   static_cast<double>(d[3]) * static_cast<double>(item);
    // The question mark in "uint8?" tells the reader that the container did not state a type.
    rows.emplace_back("Raw cube size",
                      human_bytes(raw) + " (" + (f.source_dtype.empty() ? "uint8?" : f.source_dtype) + ")");
    // For example, 10 x 100 x 100 x 4 values of two bytes make 800000 raw bytes; a file of 100000
    // bytes then gives "8.0 : 1".
    rows.emplace_back("Compression ratio", text::python_fixed(raw / static_cast<double>(*f.file_size), 1) + " : 1");
  }
  rows.emplace_back("Weight quantization", "(per-chunk)");
  rows.emplace_back("Residual correction", f.residuals ? "yes (dtype=?)" : "no");
  rows.emplace_back("Scale factor", json::format_float(f.scale_factor));
  return rows;
}

std::string metrics_unit_note(std::string_view unit, const std::optional<std::string>& source) {
  std::string note = "Metrics unit: " + std::string(unit);
  if (source) note += " (source: " + *source + ")";
  return note;
}

std::string metadata_error_note(std::string_view error) {
  return "Could not read container metadata: " + std::string(error);
}

// A number wins over a text, and only a number is rounded to the given decimals.
std::string metric_text(const MetricValue& v, int decimals) {
  if (v.number) return text::python_fixed(*v.number, decimals);
  return v.text ? *v.text : std::string(kEmDash);
}

// With two decimals, 0.987 after and 1.2 before the residuals give "0.99 (1.20)". Only a missing
// pre value drops the parentheses; a missing post value still shows its dash in front of them.
std::string metric_cell(const MetricValue& post, const MetricValue& pre, int decimals) {
  const std::string text = metric_text(post, decimals);
  return pre.absent() ? text : text + " (" + metric_text(pre, decimals) + ")";
}

std::string count_cell(const std::optional<std::int64_t>& v) { return v ? thousands(*v) : std::string(kEmDash); }

// With pre-residual values a metric cell holds two numbers, so the metric columns grow from 90 to
// 150 and the window's smallest width from 600 to 820. The heights depend on the row count alone.
InfoLayout info_layout(std::size_t rows, bool pre_residual) {
  InfoLayout l;
  l.min_width = pre_residual ? 820 : 600;
  l.min_height = info_min_height(rows);
  l.table_rows = info_table_rows(rows);
  l.metric_width = pre_residual ? 150 : 90;
  l.caption = pre_residual
                  ? "Per-band accuracy (physical units) \xE2\x80\x94 value = post-residual, (parens) = pre-residual"
                  : "Per-band accuracy (physical units)";
  return l;
}

// Only the band column stretches, so spare width goes there and the numbers stay together. The
// PSNR column keeps its fixed width whatever metric_width is.
std::vector<TableColumn> metrics_columns(std::int64_t metric_width) {
  return {{"band", "Band", 90, 70, "w", true},           {"psnr", "PSNR (dB)", 90, 70, "e", false},
          {"rmse", "RMSE", metric_width, 70, "e", false}, {"mae", "MAE", metric_width, 70, "e", false},
          {"max", "Max", metric_width, 70, "e", false},   {"n_valid", "N valid", 110, 70, "e", false}};
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this source file.
const std::array<TableColumn, 5> kAdapterColumns = {{{"index", "Index", 70, 60, "center", false},
                                                     {"backend", "Backend", 130, 100, "w", false},
                                                     {"device_type", "Type", 150, 120, "w", false},
                                                     {"storage", "Storage Buffers", 150, 130, "e", false},
                                                     {"name", "Name", 520, 320, "w", true}}};

const std::array<TableColumn, 4> kCudaColumns = {{{"index", "Index", 70, std::nullopt, "center", false},
                                                  {"name", "Name", 360, std::nullopt, "w", true},
                                                  {"memory", "Memory", 110, std::nullopt, "e", false},
                                                  {"capability", "Compute Capability", 150, std::nullopt, "center", false}}};

std::string adapter_label(const AdapterRecord& a) {
  return bracketed(a.index) + a.backend + ": " + a.name + " (" + a.device_type + ")" + (a.preferred ? " [preferred]" : "");
}

std::string adapter_name_cell(const AdapterRecord& a) { return a.name + (a.preferred ? " [preferred]" : ""); }

// The choices are built one for one in the order of the adapters, so a position among them is also
// a position in the adapters. The text put up for matching is "backend: name", without the index
// or the type that adapter_label adds.
std::size_t preselected_record(const std::vector<AdapterRecord>& adapters, std::optional<std::int64_t> index_pref,
                               std::string_view text_pref) {
  std::vector<AdapterChoice> choices;
  for (const auto& a : adapters) choices.push_back({a.index, a.preferred, a.backend + ": " + a.name});
  return preselected_adapter(choices, index_pref, text_pref);
}

// The memory and capability are stored as text ready for display; a major of "8" and a minor of
// "6" become "8.6".
CudaDevice cuda_device(std::int64_t index, std::string name, double total_memory, std::string_view major,
                       std::string_view minor) {
  return {index, std::move(name), gib_text(total_memory), std::string(major) + "." + std::string(minor)};
}

std::string cuda_label(const CudaDevice& d) { return bracketed(d.index) + d.name + " (" + d.memory + ")"; }

// With two devices a current index of 5 gives 1, and a negative one gives 0. An empty list makes
// last -1, which max raises to 0 so that clamp keeps a valid range; the 0 returned then names no
// device, so the caller must check the count before using it.
std::size_t preselected_device(std::int64_t current, std::size_t count) {
  const auto last = static_cast<std::int64_t>(count) - 1;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(current, 0, std::max<std::int64_t>(last, 0)));
}

// pool_line brings its own leading newline and stays empty without a pool, so the sentences around
// it need no second version. 1048576 is the number of bytes in a MiB.
std::string chunk_cache_prompt(std::int64_t entries, double resident_bytes,
                               const std::optional<DecoderPoolFacts>& pool) {
  std::string pool_line;
  if (pool)
    pool_line = "\nGPU slots: " + pool->slots + "/" + pool->max_slots +
                "; weights: " + text::python_fixed(pool->resident_weight_bytes / 1048576.0, 1) +
                " MiB; uploads: " + pool->uploads + "; hits: " + pool->hits + ".";
  return "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: " + std::to_string(entries) +
         " model(s), estimated " + mib_text(resident_bytes, true) + ".\n" + pool_line +
         "\nLower values reduce memory use; higher values make repeated pan/zoom faster.";
}

std::string chunk_cache_changed_line(std::string_view size, std::string_view released) {
  return "[viewer] chunk reader LRU cache changed to " + std::string(size) + "; released " + std::string(released) +
         " resident model(s)";
}

// Labels count from 1 while their positions count from 0, so "Band 3" stands at position 2. A zero
// or negative count skips the loop.
std::vector<std::string> band_labels(std::int64_t bands, bool one_when_empty) {
  std::vector<std::string> labels;
  for (std::int64_t b = 1; b <= bands; ++b) labels.push_back("Band " + std::to_string(b));
  if (bands <= 0 && one_when_empty) labels.push_back("Band 1");
  return labels;
}

// With fewer than three labels all three lists open at position 0, because positions 2 and 1 might
// not exist.
std::array<std::size_t, 3> display_preselection(std::size_t labels) {
  if (labels >= 3) return {0, 2, 1};
  return {0, 0, 0};
}

// The mode is compared exactly, so "rgb" counts as another mode. A cube of two bands uses one
// choice, not two.
std::size_t display_band_count(std::string_view display_mode, std::int64_t bands) {
  if (display_mode != "RGB") return 0;
  return bands >= 3 ? 3 : 1;
}

const char* const kSeriesSettingsHelp =
    "TimeSeries Settings:\n\n"
    "\xE2\x80\xA2 Res (Days): Time interval for time series reconstruction.\n"
    "  0 = use original observation dates only.\n\n"
    "\xE2\x80\xA2 Smooth: Smoothing method for time series.\n"
    "  - None: No smoothing\n"
    "  - Simple: Moving average\n"
    "  - Savitzky-Golay: Polynomial smoothing\n\n"
    "\xE2\x80\xA2 TS Band: Band to display in time series chart.";

std::vector<std::string> series_band_choices(std::int64_t bands) {
  std::vector<std::string> choices{"ALL"};
  for (auto& label : band_labels(bands, false)) choices.push_back(std::move(label));
  return choices;
}

std::string three_significant(double v) {
  // The C library may print a NaN with a sign, such as "-nan", while Python writes "nan", so it is
  // handled before snprintf.
  if (std::isnan(v)) return "nan";
  char text[64];
  // 1234.5 becomes "1.23e+03" and 0.12345 becomes "0.123". Three digits, a sign and an exponent
  // stay far below the 64 characters of the buffer.
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// The maximum comes first in the result. For a bar 20 wide and 400 high the labels stand at (25,
// 5) and (25, 350): five pixels right of the bar, the lower one 50 above its end.
std::array<BarLabel, 2> colour_bar_labels(const ColourBarSize& size, double vmin, double vmax) {
  return {BarLabel{size.cb_width + 5, 5, three_significant(vmax)},
          BarLabel{size.cb_width + 5, size.h_bucket - 50, three_significant(vmin)}};
}

}  // namespace quorlib::viewer
