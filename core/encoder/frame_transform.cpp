// Compiled without floating-point contraction (see CMakeLists.txt): the
// scale-and-offset step is a multiply followed by an add, each rounded.
#include "encoder/frame_transform.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "common/errors.hpp"
#include "encoder/prepare.hpp"
#include "encoder/workers.hpp"

namespace quorlib::encoder {
namespace {

template <class R>
float raw_to_float(R r) noexcept {
  if constexpr (std::is_same_v<R, Half>)
    return to_float(r);
  else
    return static_cast<float>(r);
}

template <class R>
double raw_to_double(R r) noexcept {
  if constexpr (std::is_same_v<R, Half>)
    return static_cast<double>(to_float(r));
  else
    return static_cast<double>(r);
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
  const bool has_fill = !sc.fill_values.empty();
  const float nan = std::numeric_limits<float>::quiet_NaN();

  const std::int64_t rows = static_cast<std::int64_t>(order.size()) * H;
  const auto slices = even_slices(rows, workers);
  run_tasks(static_cast<int>(slices.size()), workers, [&](int k) {
    const RowSlice s = slices[static_cast<std::size_t>(k)];
    for (std::int64_t r = s.first; r < s.second; ++r) {
      const std::int64_t f = r / H, y = r % H;
      const std::int64_t src_y = sc.flip_rows ? H - 1 - y : y;
      const R* src = slab.data() + order[static_cast<std::size_t>(f)] * frame + src_y * W;
      Out* dst = out.data() + r * W;
      for (std::int64_t x = 0; x < W; ++x) {
        const R raw = src[x];
        float v;
        bool missing = false;
        if (has_fill) {
          const double d = raw_to_double(raw);
          for (const double fv : sc.fill_values) missing = missing || d == fv;
        }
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
          dst[x] = narrow<Out>(v);
      }
    }
  });
}

}  // namespace

void scale_frames(RawValues slab, std::int64_t height, std::int64_t width, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, FloatValues out, int workers) {
  if (height < 0 || width < 0) throw ValueError("frame size must not be negative");
  std::visit([&](auto in, auto o) { scale_typed(in, height, width, order, scaling, o, workers); }, slab, out);
}

}  // namespace quorlib::encoder
