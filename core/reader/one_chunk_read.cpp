/*
 * Settles which part of a one-chunk dataset a read covers and describes the part that was loaded.
 * The first three functions validate a span, a dimension and the time value count, throwing
 * ValueError before a bad number is used. describe_read then combines the spans with what the
 * loaded field knows into one ordered JSON object, leaving null the entries the caller fills.
 */
#include "reader/one_chunk_read.hpp"

#include <string>

#include "common/errors.hpp"
#include "format/date_text.hpp"

namespace quorlib::reader {

AxisSpan read_span(const std::optional<AxisSpan>& given, std::int64_t size, std::string_view what) {
  if (!given) return {0, size};
  const AxisSpan s = *given;
  // The span is half-open: for size 10, [4, 10) passes, while [4, 4) is empty and [4, 11) leaves
  // the axis.
  if (s.lo < 0 || s.hi > size || s.lo >= s.hi)
    throw ValueError(std::string(what) + " [" + std::to_string(s.lo) + ", " + std::to_string(s.hi) +
                     ") is not a non-empty span of the dataset's " + std::to_string(size));
  return s;
}

std::int64_t dataset_dimension(std::int64_t value, std::string_view name) {
  if (value <= 0)
    throw ValueError("dataset metadata '" + std::string(name) + "' must be positive, got " + std::to_string(value));
  return value;
}

void check_time_values(std::size_t count, std::int64_t frames) {
  // A count of zero means the metadata has no time values, which is accepted for any number of
  // frames.
  if (count != 0 && static_cast<std::int64_t>(count) != frames)
    throw ValueError("dataset metadata 'time.values' has " + std::to_string(count) + " entries for " +
                     std::to_string(frames) + " frames");
}

json::Object describe_read(const ChunkField& f, const std::array<AxisSpan, 3>& spans, std::int64_t bands,
                           bool use_log) {
  const auto pair = [](auto lo, auto hi) { return json::Value(json::Array{json::Value(lo), json::Value(hi)}); };
  const auto& [ts, ys, xs] = spans;
  json::Array range;
  for (std::size_t b = 0; b < f.data_min().size(); ++b)
    range.push_back(pair(static_cast<double>(f.data_min()[b]), static_cast<double>(f.data_max()[b])));
  const json::Value& head = f.chunk_meta();
  // A head that is not an object, or lacks the key, yields the fallback; a key stored as null is
  // returned as null.
  const auto of_head = [&](std::string_view key, json::Value fallback) {
    const json::Value* v = head.is_object() ? head.as_object().find(key) : nullptr;
    return v ? *v : fallback;
  };
  // Sizes are span lengths while "bounds" keeps the dataset positions: rows [16, 48) give height
  // 32 and y bounds [16, 48]. The date range comes from the field, being the one its frame times
  // were normalised over.
  return json::Object{
      {"shape", json::Array{ts.hi - ts.lo, ys.hi - ys.lo, xs.hi - xs.lo, bands}},
      {"height", ys.hi - ys.lo},
      {"width", xs.hi - xs.lo},
      {"n_bands", bands},
      {"dtype", nullptr},
      {"timestamps", nullptr},
      {"global_start_date", format::iso_date_text(f.time_range().start.to_string())},
      {"global_end_date", format::iso_date_text(f.time_range().end.to_string())},
      {"crs", nullptr},
      {"transform", nullptr},
      {"trans_matrix", nullptr},
      {"scale_factor", nullptr},
      {"data_range", std::move(range)},
      {"use_log", use_log},
      {"block_size", pair(f.block_height(), f.block_width())},
      {"norm_mode", of_head("norm_mode", 3)},
      {"local_xyz_params", of_head("local_xyz_params", nullptr)},
      {"local_planar_params", of_head("local_planar_params", nullptr)},
      {"bounds", json::Object{{"time", pair(ts.lo, ts.hi)}, {"y", pair(ys.lo, ys.hi)}, {"x", pair(xs.lo, xs.hi)}}},
      {"t_norms", json::Array(f.t_norms().begin(), f.t_norms().end())},
      {"band_names", nullptr},
      {"band_wavelengths", nullptr},
      {"source_path", nullptr},
  };
}

}  // namespace quorlib::reader
