#include "viewer/export.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "viewer/viewer.hpp"

namespace quorlib::viewer {
namespace {

std::size_t extent(std::int64_t n, const char* what) {
  if (n < 0) throw ValueError(std::string(what) + " must not be negative");
  return static_cast<std::size_t>(n);
}

}  // namespace

Affine translated(const Affine& t, double left, double top) noexcept {
  const auto [a, b, c, d, e, f] = t;
  return {a, b, a * left + b * top + c, d, e, d * left + e * top + f};
}

RawWindow raw_window(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                     std::int64_t width) noexcept {
  if (!region) return {0, 0, height, width, false};
  const auto [left, top, right, bottom] = *region;
  return {top, left, bottom - top, right - left, true};
}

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
    return n > 1 ? static_cast<double>(span - 1) / static_cast<double>(n - 1) : 1.0;
  };
  const double sx = step(right - left, render_w), sy = step(bottom - top, render_h);
  const double u0 = static_cast<double>(left) + 0.5 - 0.5 * sx;
  const double v0 = static_cast<double>(top) + 0.5 - 0.5 * sy;
  const auto [a, b, c, d, e, f] = file;
  return {a * sx, b * sy, a * u0 + b * v0 + c, d * sx, e * sy, d * u0 + e * v0 + f};
}

std::vector<std::uint8_t> band_first(std::span<const std::uint8_t> interleaved, std::int64_t rows, std::int64_t cols,
                                     std::int64_t bands) {
  const auto n = extent(bands, "bands");
  const auto pixels = static_cast<std::size_t>(checked_size({rows, cols}, "the picture"));
  if (static_cast<std::size_t>(checked_size({rows, cols, bands}, "the picture")) != interleaved.size())
    throw ValueError("picture data does not match its shape");
  std::vector<std::uint8_t> out(interleaved.size());
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t b = 0; b < n; ++b) out[b * pixels + p] = interleaved[p * n + b];
  return out;
}

std::vector<std::uint8_t> grey_to_rgb(std::span<const std::uint8_t> grey) {
  std::vector<std::uint8_t> out(3 * grey.size());
  for (std::size_t p = 0; p < grey.size(); ++p) out[3 * p] = out[3 * p + 1] = out[3 * p + 2] = grey[p];
  return out;
}

std::array<std::int64_t, 2> scaled_frame_size(std::int64_t width, std::int64_t height, double scale) noexcept {
  auto side = [scale](std::int64_t n) {
    const double v = std::trunc(static_cast<double>(n) * scale);
    return v >= 1.0 ? static_cast<std::int64_t>(v) : std::int64_t{1};
  };
  return {side(width), side(height)};
}

GifSettingsResult gif_settings(std::string_view interval_text, std::optional<double> scale) {
  std::int64_t interval = 0;
  try {
    interval = parse_int_text(interval_text);
  } catch (const ValueError&) {
    return {std::nullopt, kBadInterval};
  }
  if (interval <= 0) return {std::nullopt, kBadInterval};
  if (!scale || !(*scale >= 0.1 && *scale <= 1.0)) return {std::nullopt, kBadScale};
  return {GifSettings{interval, *scale}, {}};
}

}  // namespace quorlib::viewer
