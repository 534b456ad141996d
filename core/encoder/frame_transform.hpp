// The per-frame arithmetic of the Zarr streaming source: raw stored values
// become training values in four steps, all in float32:
//
//   1. scaled to physical units, x * float32(scale) + float32(offset)
//      (skipped when the scale is 1 and the offset 0);
//   2. clipped to [float32(vmin), float32(vmax)];
//   3. normalised, (x - float32(vmin)) / float32(vmax - vmin + 1e-6);
//   4. rounded once to the output element type.
//
// Stored integers are first read as the type the variable declares them to
// be (CF's _Unsigned: the same bytes as the integer type of the other
// signedness). Raw values so read that equal a declared fill value (compared
// in that type), NaN, and values never written (a chunk absent from a store
// whose array declares no fill value), come out as NaN.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "raster/values.hpp"
#include "values/observation.hpp"

namespace quorlib::encoder {

struct FrameScaling {
  double scale_factor = 1.0;
  double add_offset = 0.0;
  double vmin = 0.0, vmax = 1.0;
  std::vector<values::NodataValue> fill_values;  // raw values that mark a missing value
  bool flip_rows = false;           // output row y is stored row H - 1 - y
  // Stored integers are read as the integer type of the same size and the
  // other signedness (raster::read_type).
  bool flip_signedness = false;
  // Observations are normalised to [0, 1] by the valid range; unset, they
  // stay in physical units (scaled, offset and clipped as above), as the
  // residual pass reads the input to compare with what a reader returns.
  bool normalise = true;
};

// `raw` as the values `scaling` reads: the same bytes as the integer type of
// the other signedness under flip_signedness, else as they are.
raster::RawValues read_as(raster::RawValues raw, const FrameScaling& scaling) noexcept;

// `slab` holds frames of height x width raw values; output frame k is slab
// frame order[k], transformed. `out` holds order.size() * height * width
// values. `unwritten` (empty, or one flag per value of the slab) marks the
// values that were never written (ZarrChunkIndex::never_written): gaps,
// whatever the slab holds there. Throws ValueError for mismatched sizes or
// an order entry outside the slab.
void scale_frames(raster::RawValues slab, std::int64_t height, std::int64_t width, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, raster::FloatValues out, int workers,
                  std::span<const std::uint8_t> unwritten = {});

// The observation counts of the stored values of `slab` (every frame once)
// under the rule scale_frames applies: a fill value is its band's nodata
// value, NaN a non-finite gap of the one band, and a value clipped to the
// range an observation; a value `unwritten` marks is counted as unwritten
// only. Works through bounded buffers, whatever the slab's size.
values::ObservationCounts count_scaled_frames(raster::RawValues slab, std::int64_t height, std::int64_t width,
                                              const FrameScaling& scaling, int workers,
                                              std::span<const std::uint8_t> unwritten = {});
// The same counts for each frame of `slab` apart, in one pass over many
// frames (`workers` threads at most, each with one bounded buffer).
std::vector<values::ObservationCounts> count_each_scaled_frame(raster::RawValues slab, std::int64_t height,
                                                               std::int64_t width, const FrameScaling& scaling,
                                                               int workers,
                                                               std::span<const std::uint8_t> unwritten = {});

// Rows [first, last) of a frame, read as one piece.
struct RowWindow {
  std::int64_t first = 0, last = 0;
};

// Splits `height` rows of `width` values of `item_size` bytes into windows of
// at most `window_bytes` (at least one row each), whole multiples of
// `chunk_rows` where a window holds that many, so that a frame larger than
// memory should hold at once is read piece by piece. ValueError for sizes
// that are not positive.
std::vector<RowWindow> row_windows(std::int64_t height, std::int64_t width, std::int64_t item_size,
                                   std::int64_t chunk_rows, std::int64_t window_bytes);

// The frames one read asks for, as the store holds them: `distinct` the
// store positions in ascending order, each read once, and `order[k]` the
// entry of `distinct` that output frame k takes. `wanted` indexes the
// selection (store positions of the selected frames); an index outside it is
// an index error "time_indices out of range [0, N)".
struct FrameGather {
  std::vector<std::int64_t> distinct, order;
  // The distinct positions form one run of the store (read as one slice).
  bool one_run() const {
    return !distinct.empty() && distinct.back() - distinct.front() + 1 == static_cast<std::int64_t>(distinct.size());
  }
};
FrameGather gather_frames(std::span<const std::int64_t> wanted, std::span<const std::int64_t> selection);

// The raw bytes of one frame of height x width values of `item_size` bytes,
// once a read of `frames` frames is known to fit the memory budget: its
// output of `out_size`-byte values and at most one window of `window_bytes`
// raw values. The message names the read, its grid and `what` it reads.
std::int64_t frame_read_bytes(std::int64_t frames, std::int64_t height, std::int64_t width, std::int64_t out_size,
                              std::int64_t item_size, std::int64_t window_bytes, std::string_view what);

// Worker threads for the arithmetic on `values` values: one per million,
// at least 1 and at most the machine's threads (up to 8).
int scaling_workers(std::int64_t values);

}  // namespace quorlib::encoder
