// Colour-map lookup, the colour-bar raster and the canvas fit.
#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "viewer/viewer.hpp"

namespace quorlib::viewer {
namespace {

constexpr std::size_t kEntries = 256;

// put_colour indexes the table without a bounds check and relies on this size.
void check_table(ColourTable table) {
  if (table.size() != kEntries * 4) throw ValueError("a colour table holds 256 RGBA entries");
}

// The table entry of x in [0, 1] (256 x, the top end taking the last entry).
void put_colour(ColourTable table, float x, std::uint8_t* rgb) {
  // 0.5 gives entry 128; 1.0 gives 256, one past the end, and is moved to 255. The clamp comes
  // before the cast because converting a float that the integer cannot hold is undefined.
  float scaled = x * static_cast<float>(kEntries);
  if (scaled == static_cast<float>(kEntries)) scaled = kEntries - 1;
  scaled = std::clamp(scaled, -1.0f, static_cast<float>(kEntries));
  auto idx = static_cast<std::int64_t>(scaled);
  idx = std::clamp<std::int64_t>(idx, 0, kEntries - 1);
  const float* e = table.data() + static_cast<std::size_t>(idx) * 4;
  // Truncates rather than rounds: 0.5 becomes 127. The fourth component, alpha, is not read.
  for (int ch = 0; ch < 3; ++ch) rgb[ch] = static_cast<std::uint8_t>(e[ch] * 255.0f);
}

}  // namespace

// Each given bound replaces the data's own independently. NaN values are skipped but infinities
// count, and without any usable value the defaults are 0 and 1.
ValueRange colour_range(std::span<const float> values, std::optional<double> vmin, std::optional<double> vmax) {
  ValueRange r;
  bool any = false;
  float lo = 0, hi = 0;
  for (float v : values) {
    if (std::isnan(v)) continue;
    if (!any) lo = hi = v, any = true;
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  r.vmin = vmin ? *vmin : (any ? lo : 0.0);
  r.vmax = vmax ? *vmax : (any ? hi : 1.0);
  return r;
}

std::vector<std::uint8_t> colourize(std::span<const float> values, ColourTable table, ValueRange range) {
  check_table(table);
  const float lo = static_cast<float>(range.vmin);
  const float span = static_cast<float>(range.vmax - range.vmin);
  // Pixels skipped below, those of NaN values, keep this black.
  std::vector<std::uint8_t> out(values.size() * 3, 0);
  constexpr std::size_t kBlock = std::size_t{1} << 15;
  // Rounds up, so 100000 values make 4 jobs, the last one shorter. Jobs write disjoint bytes of
  // the output and need no lock.
  const int jobs = static_cast<int>((values.size() + kBlock - 1) / kBlock);
  threads::parallel_for(jobs, 0, [&](int job, int) {
    const std::size_t b = static_cast<std::size_t>(job) * kBlock, e = std::min(values.size(), b + kBlock);
    for (std::size_t i = b; i < e; ++i) {
      const float v = values[i];
      if (std::isnan(v)) continue;
      const float x = (v - lo) / span;
      // With a zero span, a value equal to the low end gives 0/0 and stays black, while values
      // above or below it become infinite and clamp to the top or bottom colour.
      if (std::isnan(x)) continue;
      put_colour(table, std::clamp(x, 0.0f, 1.0f), out.data() + i * 3);
    }
  });
  return out;
}

ColourBarSize colour_bar_size(std::int64_t height) {
  ColourBarSize s;
  // Height 500 is 15.625 steps of 32, rounded to 16: a bar 512 high and 15 wide (15.36 truncated).
  // Small pictures get the minimum, 64 by 12.
  const auto n = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(height) / 32.0));
  s.h_bucket = std::max<std::int64_t>(64, 32 * n);
  s.cb_width = std::max<std::int64_t>(12, static_cast<std::int64_t>(static_cast<double>(s.h_bucket) * 0.03));
  return s;
}

std::vector<std::uint8_t> colour_bar(ColourTable table, const ColourBarSize& size) {
  check_table(table);
  const auto h = static_cast<std::size_t>(size.h_bucket), w = static_cast<std::size_t>(size.width());
  std::vector<std::uint8_t> out(h * w * 3, 0);
  for (std::size_t r = 0; r < h; ++r) {
    // Evenly spaced from 1.0 at the top to 0.0 at the bottom, in float32.
    const float x = h > 1 ? static_cast<float>(1.0 - static_cast<double>(r) / static_cast<double>(h - 1)) : 1.0f;
    std::uint8_t rgb[3];
    put_colour(table, x, rgb);
    // Only the first cb_width columns are coloured; the rest of the row's width stays black.
    for (std::size_t c = 0; c < static_cast<std::size_t>(size.cb_width); ++c)
      std::copy_n(rgb, 3, out.data() + (r * w + c) * 3);
  }
  return out;
}

Raster with_colour_bar(std::span<const std::uint8_t> picture, std::int64_t width, std::int64_t height,
                       std::span<const std::uint8_t> bar, std::int64_t bar_width, std::int64_t bar_height) {
  // The paste below copies rows unchecked, so both buffers must match their stated dimensions
  // exactly.
  if (picture.size() != static_cast<std::size_t>(width * height * 3) ||
      bar.size() != static_cast<std::size_t>(bar_width * bar_height * 3))
    throw ValueError("raster size mismatch");
  const std::int64_t pad = colour_bar_pad(width);
  Raster out;
  out.width = width + pad + bar_width;
  out.height = std::max(height, bar_height);
  out.pixels.assign(static_cast<std::size_t>(out.width * out.height * 3), 0);
  auto paste = [&](std::span<const std::uint8_t> src, std::int64_t sw, std::int64_t sh, std::int64_t x,
                   std::int64_t y) {
    for (std::int64_t r = 0; r < sh; ++r)
      std::copy_n(src.begin() + r * sw * 3, sw * 3, out.pixels.begin() + ((y + r) * out.width + x) * 3);
  };
  paste(picture, width, height, 0, 0);
  // The picture sits at the top left, while the bar is centred vertically: a 64-row bar beside a
  // 100-row picture starts at row 18.
  paste(bar, bar_width, bar_height, width + pad, (out.height - bar_height) / 2);
  return out;
}

CanvasFit fit_to_canvas(std::int64_t canvas_w, std::int64_t canvas_h, std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) throw ValueError("an empty picture cannot be fitted");
  CanvasFit f;
  // A canvas side below 10 is replaced by its default, each side on its own.
  f.canvas_w = canvas_w < 10 ? 800 : canvas_w;
  f.canvas_h = canvas_h < 10 ? 600 : canvas_h;
  // The smaller ratio keeps the whole picture visible: 1000 by 500 on 800 by 600 scales by 0.8 to
  // 800 by 400, at offset (0, 100).
  f.scale = std::min(static_cast<double>(f.canvas_w) / static_cast<double>(w),
                     static_cast<double>(f.canvas_h) / static_cast<double>(h));
  // Truncation could take a very thin picture to 0, hence the minimum of 1.
  f.fitted_w = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(w) * f.scale));
  f.fitted_h = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(h) * f.scale));
  // Rounds towards minus infinity, where plain division rounds towards zero: -3 gives -2.
  auto floor_half = [](std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  f.offset_x = floor_half(f.canvas_w - f.fitted_w);
  f.offset_y = floor_half(f.canvas_h - f.fitted_h);
  return f;
}

}  // namespace quorlib::viewer
