// A one-chunk container read whole or in part by the reader: the spans of the
// dataset it covers, the checks of the dataset metadata it reads, and what it
// tells of the part it loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "reader/chunk_field.hpp"

namespace quorlib::reader {

struct AxisSpan {
  std::int64_t lo = 0, hi = 0;
};

// The span [lo, hi) of a dataset axis of `size` that a read covers: the whole
// axis when none is given; ValueError "<what> [lo, hi) is not a non-empty
// span of the dataset's <size>" for one that is empty or leaves the axis.
AxisSpan read_span(const std::optional<AxisSpan>& given, std::int64_t size, std::string_view what);

// A dimension of the dataset metadata; ValueError "dataset metadata '<name>'
// must be positive, got <value>" unless it is positive.
std::int64_t dataset_dimension(std::int64_t value, std::string_view name);

// ValueError unless the metadata's time values are absent or one per frame.
void check_time_values(std::size_t count, std::int64_t frames);

// What the reader tells of the part it loaded (its dataset metadata), keys
// in their order. The keys the caller fills from the dataset's own metadata
// record ("dtype", "timestamps", "crs", "transform", "trans_matrix",
// "scale_factor", "band_names", "band_wavelengths", "source_path") hold null.
json::Object describe_read(const ChunkField& field, const std::array<AxisSpan, 3>& spans, std::int64_t bands,
                           bool use_log);

}  // namespace quorlib::reader
