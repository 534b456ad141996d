/*
 * Prepares and carries out the streamed reading of a (time, latitude, longitude) variable. The
 * variable is checked and its scale and offset settled, then the wanted frames are grouped by
 * storage chunk, and each window of rows that has been read is scaled into its place in the
 * output. The functions share no state: what one decides reaches another only through the caller's
 * arguments. Invalid arguments are reported as a ValueError.
 */
#include "encoder/zarr_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <variant>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "json/json.hpp"

namespace quorlib::encoder {

// The rank is tested first, so the axis-order check only sees three-dimensional variables.
// Booleans and integers count as real numbers; dates, strings and complex values do not.
void check_stream_variable(const raster::ZarrArrayMeta& var, const std::string& name) {
  if (var.shape.size() != 3)
    throw ValueError("Zarr variable " + name + " must have the dimensions (time, latitude, longitude)");
  raster::check_axis_order(var, name);
  const char kind = raster::dtype_kind(var.dtype);
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
    throw ValueError("Zarr variable " + name + " does not hold real numbers");
}

StreamScaling stream_scaling(const raster::ZarrArrayMeta& var, std::optional<double> scale_factor) {
  StreamScaling s;
  s.add_offset = raster::number_attribute(var, "add_offset", 0.0);
  if (scale_factor && !std::isfinite(*scale_factor)) throw ValueError("scale_factor must be a finite number");
  // The declared factor is read even when the caller gives one, because the two are compared below
  // to decide on the warning.
  const double declared = raster::number_attribute(var, "scale_factor", 1.0);
  s.scale_factor = scale_factor ? *scale_factor : declared;
  const std::optional<raster::ZarrDtype> read = raster::read_type(var);
  s.flip_signedness = read && var.type && read->kind != var.type->kind;
  // A given factor replaces the declared one but leaves the declared offset in force. With 0.1 and
  // offset 5 declared and 1 given, a stored 20 loads as 25 rather than 7, which the line tells the
  // user.
  if (s.scale_factor != declared)
    s.unapplied_line = "Warning: the variable declares scale_factor " + json::format_float(declared) +
                       " and add_offset " + json::format_float(s.add_offset) +
                       "; the load applies the scale_factor given, " + json::format_float(s.scale_factor) +
                       ", in place of the declared one: it reads the stored values times " +
                       json::format_float(s.scale_factor) + " plus " + json::format_float(s.add_offset) + ".";
  return s;
}

// Labels the first and last entries in selection order, not the earliest and latest: positions {5,
// 2} give the date of 5, then of 2.
SelectionDates selection_dates(std::span<const std::int64_t> instants, std::span<const std::int64_t> selection) {
  if (selection.empty()) throw ValueError("the selection holds no frame");
  const auto label = [&](std::int64_t position) {
    if (position < 0 || position >= static_cast<std::int64_t>(instants.size()))
      throw ValueError("a selected frame is outside the time axis");
    const std::int64_t us = instants[static_cast<std::size_t>(position)];
    // Drops the fraction of a second: 1,500,000 microseconds becomes 1,000,000.
    return dates::DateTime::from_microseconds(us - us % 1'000'000);
  };
  return {label(selection.front()), label(selection.back())};
}

// Fills rows [first, last) of one frame in the output, which holds order.size() full frames. A
// frame listed several times in order is written to each of its slots; one not listed writes
// nothing.
void scale_window(raster::RawValues raw, std::int64_t first, std::int64_t last, std::int64_t height,
                  std::int64_t width, std::int64_t frame, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, raster::FloatValues out, int workers,
                  std::span<const std::uint8_t> unwritten) {
  if (first < 0 || last < first || last > height || width < 0)
    throw ValueError("the row window is outside the frame");
  const std::int64_t rows = last - first;
  const auto raw_size = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, raw));
  const auto out_size = static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, out));
  const std::optional<std::int64_t> window = checked_product({rows, width});
  const std::optional<std::int64_t> frames =
      checked_product({static_cast<std::int64_t>(order.size()), height, width});
  // Matching the spans to these products also bounds the offsets computed below, so no slot
  // reaches past the end of out.
  if (!window || !frames || raw_size != *window || out_size != *frames)
    throw ValueError("the window's values do not agree with its rows");
  // In a flipped frame the window lands mirrored: rows 2 to 4 of a height of 10 go to output rows
  // 5 to 7, so out_row is 10 - 5 = 5.
  const std::int64_t out_row = scaling.flip_rows ? height - last : first;
  // The raw window holds a single frame, so scale_frames is always asked for frame 0 of it.
  const std::vector<std::int64_t> one{0};
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (order[k] != frame) continue;
    const auto offset = static_cast<std::size_t>((static_cast<std::int64_t>(k) * height + out_row) * width);
    const auto count = static_cast<std::size_t>(rows * width);
    const raster::FloatValues part =
        std::visit([&](auto span) -> raster::FloatValues { return span.subspan(offset, count); }, out);
    scale_frames(raw, rows, width, one, scaling, part, workers, unwritten);
  }
}

// Returns half-open index ranges into distinct, not frame numbers. With chunks of 10 frames, {3,
// 7, 12} gives [0, 2) and [2, 3). Only neighbours are joined, so frames of one chunk must be
// adjacent in distinct to share a group.
std::vector<FrameGroup> frame_groups(std::span<const std::int64_t> distinct, std::int64_t chunk_frames,
                                     std::int64_t width, std::int64_t item_size, std::int64_t window_bytes) {
  if (chunk_frames <= 0 || width < 0 || item_size <= 0 || window_bytes <= 0)
    throw ValueError("frame groups need positive sizes");
  const std::int64_t row_bytes = std::max<std::int64_t>(1, width) * item_size;
  // Caps a group so that one row from each of its frames fits in window_bytes: 4096 bytes with
  // rows of 1024 allow 4 frames. The minimum of 1 still yields groups when a single row exceeds
  // the window.
  const auto most = static_cast<std::size_t>(std::max<std::int64_t>(1, window_bytes / row_bytes));
  std::vector<FrameGroup> out;
  for (std::size_t begin = 0; begin < distinct.size();) {
    std::size_t end = begin + 1;
    while (end < distinct.size() && end - begin < most && distinct[end] / chunk_frames == distinct[begin] / chunk_frames)
      ++end;
    out.push_back({begin, end});
    begin = end;
  }
  return out;
}

}  // namespace quorlib::encoder
