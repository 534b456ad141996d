// Compiled without floating-point contraction (see CMakeLists.txt): the
// scale-and-offset step is a multiply followed by an add, each rounded.
#include "encoder/frame_transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>
#include <type_traits>

#include "common/errors.hpp"
#include "encoder/prepare.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::encoder {
namespace {

template <class R>
float raw_to_float(R r) noexcept {
  if constexpr (std::is_same_v<R, Half>)
    return to_float(r);
  else
    return static_cast<float>(r);
}

// The declared fill values as values of the stored type, the way numpy
// casts a fill value to the array's type: a float fill is rounded to the
// stored float type (a float32 store's 9.96921e36 matches its own pixels);
// an integer store keeps only the whole numbers it can hold. NaN needs no
// entry (NaN comes out as NaN anyway), nor does a finite value that
// overflows the stored type.
template <class R>
std::vector<R> fills_as(std::span<const double> values) {
  std::vector<R> out;
  for (const double v : values) {
    if (std::isnan(v)) continue;
    if constexpr (std::is_same_v<R, Half>) {
      const Half h = to_half(v);
      if (std::isfinite(v) && !is_finite(h)) continue;
      out.push_back(h);
    } else if constexpr (std::is_floating_point_v<R>) {
      const R r = static_cast<R>(v);
      if (std::isfinite(v) && !std::isfinite(r)) continue;
      out.push_back(r);
    } else {
      if (!std::isfinite(v) || v != std::trunc(v)) continue;
      // Bounds as doubles: the maximum of a 64-bit type rounds up to 2^63 or 2^64, outside the type.
      const double lo = static_cast<double>(std::numeric_limits<R>::min());
      const double hi = static_cast<double>(std::numeric_limits<R>::max());
      if (v < lo || v >= hi + (hi < 9e15 ? 1.0 : 0.0)) continue;
      out.push_back(static_cast<R>(v));
    }
  }
  return out;
}

template <class R>
bool same_value(R a, R b) noexcept {
  if constexpr (std::is_same_v<R, Half>)
    return to_float(a) == to_float(b);
  else
    return a == b;
}

template <class R, class Out>
void scale_typed(std::span<const R> slab, std::int64_t H, std::int64_t W, std::span<const std::int64_t> order,
                 const FrameScaling& sc, std::span<Out> out, int workers) {
  const std::int64_t frame = H * W;
  const std::int64_t n_slab = frame == 0 ? 0 : static_cast<std::int64_t>(slab.size()) / frame;
  if (frame != 0 && static_cast<std::int64_t>(slab.size()) != n_slab * frame)
    throw ValueError("slab does not hold whole frames");
  if (static_cast<std::int64_t>(out.size()) != static_cast<std::int64_t>(order.size()) * frame)
    throw ValueError("output does not match the frames asked for");
  for (const std::int64_t k : order)
    if (frame != 0 && (k < 0 || k >= n_slab)) throw ValueError("frame position outside the slab");

  const bool apply_scale = !(sc.scale_factor == 1.0) || !(sc.add_offset == 0.0);
  const float scale = static_cast<float>(sc.scale_factor);
  const float offset = static_cast<float>(sc.add_offset);
  const float lo = static_cast<float>(sc.vmin);
  const float hi = static_cast<float>(sc.vmax);
  const float den = static_cast<float>((sc.vmax - sc.vmin) + kRangeEpsilon);
  const std::vector<R> fills = fills_as<R>(sc.fill_values);
  const bool has_fill = !fills.empty();
  const float nan = std::numeric_limits<float>::quiet_NaN();

  const std::int64_t rows = static_cast<std::int64_t>(order.size()) * H;
  const auto slices = threads::even_slices(rows, workers);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    const threads::RowSlice s = slices[static_cast<std::size_t>(k)];
    for (std::int64_t r = s.first; r < s.second; ++r) {
      const std::int64_t f = r / H, y = r % H;
      const std::int64_t src_y = sc.flip_rows ? H - 1 - y : y;
      const R* src = slab.data() + order[static_cast<std::size_t>(f)] * frame + src_y * W;
      Out* dst = out.data() + r * W;
      for (std::int64_t x = 0; x < W; ++x) {
        const R raw = src[x];
        float v;
        bool missing = false;
        if (has_fill)
          for (const R fv : fills) missing = missing || same_value(raw, fv);
        if (missing) {
          v = nan;
        } else {
          v = raw_to_float(raw);
          if (apply_scale) {
            v = v * scale;
            v = v + offset;
          }
          if (v < lo)
            v = lo;
          else if (v > hi)
            v = hi;
          v = v - lo;
          v = v / den;
        }
        if constexpr (std::is_same_v<Out, double>)
          dst[x] = static_cast<double>(v);
        else
          dst[x] = raster::narrow<Out>(v);
      }
    }
  });
}

}  // namespace

std::vector<RowWindow> row_windows(std::int64_t height, std::int64_t width, std::int64_t item_size,
                                   std::int64_t chunk_rows, std::int64_t window_bytes) {
  if (height < 0 || width < 0 || item_size <= 0 || chunk_rows <= 0 || window_bytes <= 0)
    throw ValueError("row windows need positive sizes");
  std::vector<RowWindow> out;
  if (height == 0) return out;
  const std::int64_t row_bytes = std::max<std::int64_t>(1, width) * item_size;
  std::int64_t rows = std::max<std::int64_t>(1, window_bytes / row_bytes);
  if (rows >= chunk_rows) rows -= rows % chunk_rows;
  rows = std::min(rows, height);
  for (std::int64_t r = 0; r < height; r += rows) out.push_back({r, std::min(height, r + rows)});
  return out;
}

void scale_frames(raster::RawValues slab, std::int64_t height, std::int64_t width, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, raster::FloatValues out, int workers) {
  if (height < 0 || width < 0) throw ValueError("frame size must not be negative");
  std::visit([&](auto in, auto o) { scale_typed(in, height, width, order, scaling, o, workers); }, slab, out);
}

}  // namespace quorlib::encoder
