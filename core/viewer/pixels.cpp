// Sample grids, gathers, stretch samples and bounds, 8-bit composition.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "viewer/viewer.hpp"

namespace quorlib::viewer {
namespace {

// fn(begin, end) over [0, n) in blocks spread over the core's thread pool.
template <class Fn>
void for_ranges(std::size_t n, Fn&& fn) {
  constexpr std::size_t kBlock = std::size_t{1} << 15;
  // Short inputs run on the calling thread, and n == 0 still calls fn(0, 0), so fn must accept an
  // empty range.
  if (n <= kBlock) {
    fn(std::size_t{0}, n);
    return;
  }
  // Rounds up so the tail gets its own job: n = 70000 gives 3 jobs, the last covering 65536 to
  // 70000. Blocks may run at the same time, so fn may write only to output that belongs to its own
  // range.
  const int jobs = static_cast<int>((n + kBlock - 1) / kBlock);
  threads::parallel_for(jobs, 0, [&](int job, int) {
    const std::size_t b = static_cast<std::size_t>(job) * kBlock;
    fn(b, std::min(n, b + kBlock));
  });
}

std::size_t count_of(std::int64_t n, const char* what) {
  // Must come before the cast, which would turn -1 into a huge size.
  if (n < 0) throw ValueError(std::string(what) + " must not be negative");
  return static_cast<std::size_t>(n);
}

void check_indices(std::span<const std::int64_t> idx, std::int64_t extent, const char* what) {
  for (auto v : idx)
    if (v < 0 || v >= extent) throw IndexError(std::string(what) + " index out of range");
}

}  // namespace

std::vector<std::int64_t> even_spacing(double a, double b, std::int64_t n) {
  std::vector<std::int64_t> out(count_of(n, "count"));
  if (n == 0) return out;
  const double step = n > 1 ? (b - a) / static_cast<double>(n - 1) : 0.0;
  for (std::int64_t k = 0; k < n; ++k) {
    // The last entry is b itself, so rounding error gathered in k * step cannot move the end
    // point.
    const double v = (k == n - 1 && n > 1) ? b : a + static_cast<double>(k) * step;
    // Under the default rounding mode halves go to the even neighbour: a = 0, b = 5, n = 3 gives
    // 0, 2.5, 5 and so 0, 2, 5.
    out[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(std::nearbyint(v));
  }
  return out;
}

RenderWindow render_window(const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t height,
                           std::int64_t width, std::int64_t max_render_dim) {
  RenderWindow w;
  if (region) {
    w.left = (*region)[0], w.top = (*region)[1], w.right = (*region)[2], w.bottom = (*region)[3];
  } else {
    w.right = width, w.bottom = height;
  }
  // Each side is capped on its own and is at least 1, so an empty region still yields a 1 x 1
  // render. A window 4000 wide and 1000 high with a limit of 2000 renders as 2000 x 1000.
  w.render_h = std::max<std::int64_t>(1, std::min(w.bottom - w.top, max_render_dim));
  w.render_w = std::max<std::int64_t>(1, std::min(w.right - w.left, max_render_dim));
  return w;
}

std::size_t nearest_index(std::span<const double> values, double t) {
  std::size_t best = 0;
  double best_d = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double d = std::fabs(values[i] - t);
    // The strict comparison keeps the first of several equally near values. An empty span also
    // returns 0, so the caller must know that there are values before using the result as an
    // index.
    if (i == 0 || d < best_d) best = i, best_d = d;
  }
  return best;
}

std::vector<float> gather_pixels(std::span<const float> src, std::int64_t rows, std::int64_t cols, std::int64_t bands,
                                 std::span<const std::int64_t> ri, std::span<const std::int64_t> ci) {
  if (static_cast<std::size_t>(rows * cols * bands) != src.size()) throw ValueError("array size mismatch");
  // Both index lists are checked before the parallel part, because the copy loop below reads src
  // without any bounds check of its own.
  check_indices(ri, rows, "row");
  check_indices(ci, cols, "column");
  const auto nb = static_cast<std::size_t>(bands);
  std::vector<float> out(ri.size() * ci.size() * nb);
  for_ranges(ri.size(), [&](std::size_t b, std::size_t e) {
    // Each block starts at the output offset of its first row, so blocks fill separate stretches
    // of out without locking.
    float* o = out.data() + b * ci.size() * nb;
    for (std::size_t i = b; i < e; ++i) {
      // Samples are stored row by row with the bands of a pixel side by side: with 100 columns and
      // 3 bands, row 2 starts at 600 and its column 5 at 615.
      const float* row = src.data() + static_cast<std::size_t>(ri[i] * cols) * nb;
      for (auto c : ci) o = std::copy_n(row + static_cast<std::size_t>(c) * nb, nb, o);
    }
  });
  return out;
}

std::vector<std::uint8_t> gather_nodata(std::span<const std::uint8_t> valid, std::int64_t rows, std::int64_t cols,
                                        std::span<const std::int64_t> ri, std::span<const std::int64_t> ci) {
  if (static_cast<std::size_t>(rows * cols) != valid.size()) throw ValueError("mask size mismatch");
  check_indices(ri, rows, "row");
  check_indices(ci, cols, "column");
  // The result has one entry per pixel in the same order as gather_pixels gives for the same
  // indices, with the meaning turned round: 1 marks a pixel whose valid entry is 0.
  std::vector<std::uint8_t> out(ri.size() * ci.size());
  for_ranges(ri.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t j = 0; j < ci.size(); ++j)
        out[i * ci.size() + j] = valid[static_cast<std::size_t>(ri[i] * cols + ci[j])] ? 0 : 1;
  });
  return out;
}

std::vector<std::uint8_t> nonfinite_pixels(std::span<const float> values, std::int64_t bands) {
  // At least 1, so that the division below cannot be by zero. Values left over after the last full
  // pixel are ignored.
  const auto nb = static_cast<std::size_t>(std::max<std::int64_t>(bands, 1));
  std::vector<std::uint8_t> out(values.size() / nb);
  for_ranges(out.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      out[p] = std::any_of(values.begin() + p * nb, values.begin() + (p + 1) * nb,
                           [](float v) { return !std::isfinite(v); });
  });
  return out;
}

std::vector<float> stretch_sample(std::span<const float> pixels, std::int64_t bands) {
  std::vector<float> out;
  if (pixels.empty() || bands <= 0) return out;
  const auto nb = static_cast<std::size_t>(bands);
  // The bound p + nb stops before an incomplete last pixel, which subspan could not cover.
  for (std::size_t p = 0; p + nb <= pixels.size(); p += nb) {
    const auto px = pixels.subspan(p, nb);
    if (!std::all_of(px.begin(), px.end(), [](float v) { return std::isfinite(v); })) continue;
    // Only pixels that are zero in every band are dropped; (0, 0, 7) stays. Pixels are kept or
    // dropped whole, so the output remains interleaved with the same band count.
    if (std::all_of(px.begin(), px.end(), [](float v) { return v == 0.0f; })) continue;
    out.insert(out.end(), px.begin(), px.end());
  }
  return out;
}

double percentile(std::span<const double> sorted, double q) {
  if (sorted.empty()) throw ValueError("percentile of an empty sample");
  const std::size_t n = sorted.size();
  // Interpolates linearly between neighbouring ranks of an ascending sample: for {10, 20, 30, 40}
  // and q = 50, h is 1.5, k is 1 and the result is 20 + 0.5 * 10 = 25.
  const double h = static_cast<double>(n - 1) * q / 100.0;
  const auto k = static_cast<std::size_t>(std::floor(h));
  // Covers q = 100 and samples of one value, where sorted[k + 1] would lie past the end.
  if (k >= n - 1) return sorted[n - 1];
  return sorted[k] + (h - static_cast<double>(k)) * (sorted[k + 1] - sorted[k]);
}

std::optional<double> stretch_clip(std::string_view mode) {
  if (mode == "Linear") return 0.0;
  if (mode == "Linear 1%") return 1.0;
  if (mode == "Linear 2%") return 2.0;
  if (mode == "Linear 5%") return 5.0;
  // "Optimized Linear" also ends here, since it has no clip percentage; stretch_bounds handles it
  // before asking.
  return std::nullopt;
}

std::pair<double, double> stretch_bounds(std::span<const float> sample, std::string_view mode) {
  std::vector<double> sorted(sample.begin(), sample.end());
  // The sample must hold no NaN, which has no place in the sort order; stretch_sample drops such
  // pixels. An empty sample ends in the ValueError of percentile.
  std::sort(sorted.begin(), sorted.end());
  if (mode == "Optimized Linear") {
    const double a = 0.025, b = 0.99;
    const double c = percentile(sorted, 100.0 * a), d = percentile(sorted, 100.0 * b);
    // Draws a line through the 2.5 and 99 percentiles and extends it to 0 and 1. With c = 25 and d
    // = 990 the slope is 965 / 0.965 = 1000, so the bounds are 0 and 1000.
    const double slope = (d - c) / (b - a);
    return {c - a * slope, d + (1.0 - b) * slope};
  }
  // A mode that stretch_clip does not know is treated like "Linear 2%".
  const double clip = stretch_clip(mode).value_or(2.0);
  return {percentile(sorted, clip), percentile(sorted, 100.0 - clip)};
}

std::uint8_t unit_to_u8(float v) noexcept {
  // Tested first because clamp passes NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -FLT_MAX, FLT_MAX);
  v = std::clamp(v, 0.0f, 1.0f);
  // The cast truncates: 0.5 becomes 127.5 and then 127, and 255 needs an input that reaches 1.
  return static_cast<std::uint8_t>(v * 255.0f);
}

std::vector<float> select_bands(std::span<const float> values, std::int64_t bands,
                                std::span<const std::int64_t> band_list) {
  if (bands <= 0) throw ValueError("no bands");
  const auto nb = static_cast<std::size_t>(bands);
  const std::size_t n = values.size() / nb;
  const std::size_t k = band_list.size();
  std::vector<std::size_t> pick(k);
  for (std::size_t j = 0; j < k; ++j) {
    // Indices past the end fall back to the last band, while negative ones count from the end.
    // With 4 bands, 7 and -1 both pick band 3, and -5 throws.
    const std::int64_t b = std::min(band_list[j], bands - 1);
    if (b < -bands) throw IndexError("band index out of range");
    pick[j] = static_cast<std::size_t>(b < 0 ? b + bands : b);
  }
  std::vector<float> out(n * k);
  for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      for (std::size_t j = 0; j < k; ++j) out[p * k + j] = values[p * nb + pick[j]];
  });
  return out;
}

std::vector<float> every_tenth(std::span<const float> rgb, std::int64_t rows, std::int64_t cols,
                               const std::uint8_t* nodata) {
  std::vector<float> out;
  // Takes the pixels at rows and columns 0, 10, 20 and so on, so a 25 x 25 picture gives at most 9
  // pixels of three values each.
  for (std::int64_t r = 0; r < rows; r += 10)
    for (std::int64_t c = 0; c < cols; c += 10) {
      const auto p = static_cast<std::size_t>(r * cols + c);
      if (nodata != nullptr && nodata[p]) continue;
      out.insert(out.end(), rgb.begin() + p * 3, rgb.begin() + p * 3 + 3);
    }
  return out;
}

std::vector<std::uint8_t> rgb_to_u8(std::span<const float> rgb, bool stretched, double vmin, double vmax,
                                    const std::uint8_t* nodata) {
  const float lo = static_cast<float>(vmin);
  // The lower limit of 1e-6 keeps equal bounds from causing a division by zero.
  const float denom = static_cast<float>(std::max(vmax - vmin, 1e-6));
  std::vector<std::uint8_t> out(rgb.size());
  for_ranges(rgb.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float v = stretched ? (rgb[i] - lo) / denom : rgb[i];
      // i counts single values, so i / 3 is the pixel. A block may begin in the middle of a pixel,
      // which does no harm because each value is converted independently.
      out[i] = (nodata != nullptr && nodata[i / 3]) ? 0 : unit_to_u8(v);
    }
  });
  return out;
}

std::vector<std::uint8_t> grey_to_u8(std::span<const float> values, std::int64_t bands, const std::uint8_t* nodata) {
  const auto nb = static_cast<std::size_t>(std::max<std::int64_t>(bands, 1));
  const std::size_t n = values.size() / nb;
  double lo = 0.0, hi = 1.0;
  bool any = false;
  for (std::size_t p = 0; p < n; ++p) {
    const float g = values[p * nb];
    if (!std::isfinite(g) || (nodata != nullptr && nodata[p])) continue;
    // The first usable value replaces both starting limits; otherwise the initial 0 and 1 would
    // widen the range. They stay in force when no pixel is usable.
    if (!any) lo = hi = g, any = true;
    lo = std::min<double>(lo, g), hi = std::max<double>(hi, g);
  }
  // The small addend keeps a picture of one constant value from dividing by zero; its pixels come
  // out as 0.
  const float flo = static_cast<float>(lo), denom = static_cast<float>(hi - lo + 1e-6);
  std::vector<std::uint8_t> out(n);
  for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      out[p] = (nodata != nullptr && nodata[p]) ? 0 : unit_to_u8((values[p * nb] - flo) / denom);
  });
  return out;
}

std::vector<float> ndvi(std::span<const float> values, std::int64_t bands, const std::uint8_t* nodata) {
  if (bands < 2) throw ValueError("NDVI needs two bands");
  const auto nb = static_cast<std::size_t>(bands);
  const std::size_t n = values.size() / nb;
  std::vector<float> out(n);
  for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      // The band order is fixed: the first is read as red and the second as near infrared, so the
      // caller must select them in that order.
      const float red = values[p * nb], nir = values[p * nb + 1];
      // Red 0.1 and nir 0.5 give 0.4 / 0.6, about 0.67. The 1e-8 turns a pixel that is zero in
      // both bands into 0 instead of NaN.
      out[p] = (nodata != nullptr && nodata[p]) ? NAN : (nir - red) / (nir + red + 1e-8f);
    }
  });
  return out;
}

}  // namespace quorlib::viewer
