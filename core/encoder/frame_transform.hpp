// The per-frame arithmetic of the Zarr streaming source: raw stored values
// become training values in four steps, all in float32:
//
//   1. scaled to physical units, x * float32(scale) + float32(offset)
//      (skipped when the scale is 1 and the offset 0);
//   2. clipped to [float32(vmin), float32(vmax)];
//   3. normalised, (x - float32(vmin)) / float32(vmax - vmin + 1e-6);
//   4. rounded once to the output element type.
//
// Raw values equal to a declared fill value, and NaN, come out as NaN.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encoder/values.hpp"

namespace quorlib::encoder {

struct FrameScaling {
  double scale_factor = 1.0;
  double add_offset = 0.0;
  double vmin = 0.0, vmax = 1.0;
  std::vector<double> fill_values;  // raw values that mark a missing value
  bool flip_rows = false;           // output row y is stored row H - 1 - y
};

// `slab` holds frames of height x width raw values; output frame k is slab
// frame order[k], transformed. `out` holds order.size() * height * width
// values. Throws ValueError for mismatched sizes or an order entry outside
// the slab.
void scale_frames(RawValues slab, std::int64_t height, std::int64_t width, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, FloatValues out, int workers);

}  // namespace quorlib::encoder
