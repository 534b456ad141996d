// The Zarr streaming source's rules over plain data: which variable it
// streams and how its values scale, the dates of its selection, and how the
// row windows of a read are laid into the frames asked for. The reads
// themselves (through python3-zarr) are the binding's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "encoder/frame_transform.hpp"
#include "raster/values.hpp"
#include "raster/zarr_store.hpp"

namespace quorlib::encoder {

// ValueError unless `var` is a cube of real numbers (boolean, integer or
// float values) of three dimensions (time, latitude, longitude), in that
// order where its "_ARRAY_DIMENSIONS" names them (raster::check_axis_order);
// `name` is the variable's name as the messages show it (its repr).
void check_stream_variable(const raster::ZarrArrayMeta& var, const std::string& name);

// The CF decoding of the variable's stored values: the integer type they
// are read as (raster::read_type: flip_signedness when CF's _Unsigned reads
// them with the other signedness), its add_offset (else 0), and the scale
// factor given (a finite number) or else its scale_factor attribute (else
// 1). A given scale factor other than the declared one comes with the
// warning that names the declared scale_factor and add_offset and the scale
// factor the load applies.
struct StreamScaling {
  double scale_factor = 1.0, add_offset = 0.0;
  bool flip_signedness = false;
  std::optional<std::string> unapplied_line;
};
StreamScaling stream_scaling(const raster::ZarrArrayMeta& var, std::optional<double> scale_factor);

// The first and last label of a selection (store positions into
// `instants`, in microseconds), in whole seconds: the dates a source without
// a given range normalises its times over. ValueError for an empty
// selection.
struct SelectionDates {
  dates::DateTime first, last;
};
SelectionDates selection_dates(std::span<const std::int64_t> instants, std::span<const std::int64_t> selection);

// Rows [first, last) of distinct frame `frame` of a read (raw values, all
// columns) transformed into every output frame k with order[k] == frame:
// `out` holds order.size() frames of height x width values, north-up (with
// flipped rows the window lands at rows [height - last, height - first)).
// `unwritten` flags the window's values never written (as scale_frames).
// ValueError for a window outside the frame or sizes that do not agree.
void scale_window(raster::RawValues raw, std::int64_t first, std::int64_t last, std::int64_t height,
                  std::int64_t width, std::int64_t frame, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, raster::FloatValues out, int workers,
                  std::span<const std::uint8_t> unwritten = {});

// The distinct frames of a read (store positions, ascending) in groups that
// one read takes together, so that each chunk is decoded once for all the
// frames of a group: runs of `distinct` that share a time chunk of
// `chunk_frames`, each cut to as many frames as one row of all of them
// keeps within `window_bytes` (one frame at least). Entries
// [begin, end) of `distinct`. ValueError for sizes that are not positive.
struct FrameGroup {
  std::size_t begin = 0, end = 0;
};
std::vector<FrameGroup> frame_groups(std::span<const std::int64_t> distinct, std::int64_t chunk_frames,
                                     std::int64_t width, std::int64_t item_size, std::int64_t window_bytes);

}  // namespace quorlib::encoder
