/*
 * Stateless rules for the viewer: each function turns texts, counts or flags into a decision, a
 * printed line or a set of sample positions. Nothing is remembered between calls, so the caller
 * hands in what was last rendered or which export is running. For a render, plan_render picks the
 * source and the mask, sample_grid gives the full-resolution positions to decode, and
 * overview_pixels gives a picture of the same grid size from the overview. Index arithmetic is
 * left to the helpers of viewer.hpp. Bad modes, band lists and number texts throw ValueError,
 * while an answer that does not exist comes back as nullopt.
 */
#include "viewer/session.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/errors.hpp"

namespace quorlib::viewer {

bool decode_mode_offered(std::string_view mode, bool native_available) noexcept {
  // The mode is not checked against kDecodeModes: with the native extension present, an unknown
  // name is offered too.
  return native_available || mode == "tcnn_cuda";
}

long environment_count(const std::optional<std::string>& text, long fallback) {
  // Malformed text throws from parse_int_text instead of using the fallback. The fallback passes
  // through the same bounds, so a fallback of 0 gives 1, as does the text "-5". The LONG_MAX bound
  // keeps the cast exact where long has 32 bits.
  const std::int64_t v = text ? parse_int_text(*text) : fallback;
  return static_cast<long>(std::max<std::int64_t>(1, std::min<std::int64_t>(v, LONG_MAX)));
}

ViewCommand view_command(std::size_t count, std::string_view first) {
  // The count is tested before the text, so `first` matters only when there is exactly one
  // argument.
  if (count > 1) return ViewCommand::Usage;
  if (count == 1 && (first == "-h" || first == "--help")) return ViewCommand::Help;
  return ViewCommand::Run;
}

std::optional<std::string> gdal_data_folder(std::string_view prefix) {
  const std::filesystem::path root{std::string(prefix)};
  for (const auto& folder : {root / "Library" / "share" / "gdal", root / "share" / "gdal"}) {
    // With an error code, a path that cannot be examined counts as not found instead of throwing,
    // and the next folder is tried.
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / "gdalvrt.xsd", ec)) return folder.string();
  }
  return std::nullopt;
}

std::string window_title(std::string_view file_name) { return "Quorvia Viewer - " + std::string(file_name); }

std::string overview_line(std::string_view rows, std::string_view cols) {
  return "[viewer] overview " + std::string(rows) + "x" + std::string(cols) +
         " loaded - full-extent first paint is instant; zoom loads chunks on demand";
}

std::vector<std::string> opened_lines(std::size_t chunks, std::string_view height, std::string_view width,
                                      std::string_view cached_chunks, const std::optional<std::string>& pool_slots) {
  std::vector<std::string> lines{"[viewer] opened native container: " + std::to_string(chunks) + " chunks, " +
                                     std::string(height) + "x" + std::string(width) + " px",
                                 "[viewer] chunk reader LRU cache: max " + std::string(cached_chunks) +
                                     " host-cached models"};
  if (pool_slots) lines.push_back("[viewer] shared WGPU decoder pool: max " + *pool_slots + " resident model slots");
  return lines;
}

std::vector<std::string> mask_lines(bool mask_is_static, bool apply_mask) {
  // The escapes are the UTF-8 bytes of a dash. The blank after \x94 must stay: an "f" directly
  // behind it would be read as another hex digit.
  return {std::string("Mask available (Type: ") + (mask_is_static ? "Static" : "Dynamic") + ")",
          apply_mask ? "Apply Mask is ON \xE2\x80\x94 filtering pixels" : "Apply Mask is OFF \xE2\x80\x94 using all pixels"};
}

bool slider_renders(double ts, const std::optional<double>& last_rendered) noexcept {
  // The negated test makes a NaN distance render. After a render at 100, 109.9 is skipped and 110
  // renders.
  return !last_rendered || !(std::fabs(ts - *last_rendered) < kSliderRenderStep);
}

DateLabel date_label(std::string_view day, bool observed) {
  return {"Date: " + std::string(day), observed ? "blue" : "black"};
}

std::optional<double> slider_value_at(double x, double width, double from, double to) noexcept {
  if (width == 0) return std::nullopt;
  // A press beyond either end counts as that end. With x 150, width 200 and a range of 10 to 50,
  // the ratio 0.75 gives 40.
  const double ratio = std::clamp(x / width, 0.0, 1.0);
  return from + (to - from) * ratio;
}

std::optional<ObservationStep> step_observation(std::span<const double> times, double current, std::int64_t step) {
  if (times.empty()) return std::nullopt;
  const auto n = static_cast<std::int64_t>(times.size());
  const auto idx = static_cast<std::int64_t>(nearest_index(times, current));
  // The inner clamp keeps idx + step from overflowing for huge steps, and n places are enough to
  // cross the whole list. With n 5, idx 3 and step 10 the sum is 8, which the outer clamp turns
  // into 4.
  const std::int64_t to = std::clamp<std::int64_t>(idx + std::clamp<std::int64_t>(step, -n, n), 0, n - 1);
  const double target = times[static_cast<std::size_t>(to)];
  // Compares times, not indices: between two observations even step 0 moves, so times 10 and 20
  // with current 12 give 10.
  if (target == current) return std::nullopt;
  return ObservationStep{static_cast<std::size_t>(to), target};
}

std::string jump_line(std::size_t index, std::size_t count, std::string_view when) {
  return "Jump to Frame " + std::to_string(index + 1) + "/" + std::to_string(count) + ": " + std::string(when);
}

RenderPlan plan_render(const RenderInputs& in) noexcept {
  RenderPlan p;
  const bool masked = in.apply_mask && in.has_mask;
  // Decided first because both mask flags depend on it, so at most one of the three flags is set.
  // With none set, the frame is decoded without a mask.
  p.use_overview = in.overview && !in.region && in.t_idx == 0 && !(masked && in.external_mask);
  p.external_marks = masked && !p.use_overview && in.external_mask;
  p.reader_masks = !p.use_overview && masked && !in.external_mask;
  return p;
}

SampleGrid sample_grid(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                       std::int64_t width, std::int64_t max_render_dim) {
  SampleGrid g;
  g.window = render_window(region, height, width, max_render_dim);
  const auto& w = g.window;
  // Bottom and right are exclusive, hence the - 1: rows 0 to 101 sampled three times give 0, 50
  // and 100.
  g.rows = even_spacing(static_cast<double>(w.top), static_cast<double>(w.bottom - 1), w.render_h);
  g.cols = even_spacing(static_cast<double>(w.left), static_cast<double>(w.right - 1), w.render_w);
  return g;
}

std::vector<float> overview_pixels(std::span<const float> overview, std::int64_t rows, std::int64_t cols,
                                   std::int64_t bands, const RenderWindow& window) {
  // Only the grid size of the window is used, not its offsets. That fits plan_render, which takes
  // the overview only when no region is selected.
  const auto ri = even_spacing(0, static_cast<double>(rows - 1), window.render_h);
  const auto ci = even_spacing(0, static_cast<double>(cols - 1), window.render_w);
  return gather_pixels(overview, rows, cols, bands, ri, ci);
}

void check_display_mode(std::string_view mode) {
  if (mode != "RGB" && mode != "NDVI") throw ValueError("Unknown mode " + std::string(mode));
}

Composite composite_kind(std::string_view mode, std::int64_t bands) {
  check_display_mode(mode);
  // NDVI with a single band falls through to grey instead of failing.
  if (mode == "NDVI" && bands >= 2) return Composite::Ndvi;
  return bands < 3 ? Composite::Grey : Composite::Rgb;
}

std::vector<std::int64_t> composite_bands(std::span<const std::int64_t> chosen) {
  if (chosen.empty()) return {0, 1, 2};
  if (chosen.size() != 3) throw ValueError("bands_idx must name three bands");
  return {chosen.begin(), chosen.end()};
}

ValueRange stretch_range(std::optional<double> low, std::optional<double> high) {
  // Each bound falls back on its own: a low of 0.2 without a high gives 0.2 to 1.0.
  return {low ? *low : 0.0, high ? *high : 1.0};
}

std::string stretch_line(std::string_view mode, double low, double high) {
  char bounds[160];
  // The mode is joined outside the buffer, so its length takes no room here, and snprintf cuts
  // bounds that are too long.
  std::snprintf(bounds, sizeof bounds, "]: [%.4f, %.4f]", low, high);
  return "Stretch [" + std::string(mode) + bounds;
}

bool export_blocks(const std::optional<std::string>& running, bool region_command) noexcept {
  if (!running) return false;
  // Only the exact text "series" holds region commands back; a new kind of export would let them
  // through.
  return !region_command || *running == "series";
}

}  // namespace quorlib::viewer
