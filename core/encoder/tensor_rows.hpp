// Row work of the tensor trainer on host buffers: counting and listing the
// valid rows of a mask, gathering value rows and model-input rows for a set
// of flat sample indices, and the strided pass that visits every valid row
// once in a scrambled order. Values are float16 or float32; every pass runs
// on up to `workers` threads and its result does not depend on their number.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "raster/values.hpp"

namespace quorlib::encoder {

// Number of non-zero flags.
std::int64_t count_valid(std::span<const std::uint8_t> mask, int workers);

// Positions of the non-zero flags, ascending, into `out` (exactly
// count_valid(mask) entries, else ValueError).
using PositionSpan = std::variant<std::span<std::int32_t>, std::span<std::int64_t>>;
void valid_positions(std::span<const std::uint8_t> mask, PositionSpan out, int workers);

// out row k = values row rows[k] (`cols` values a row); the element types of
// values and out may differ (each value is converted once). A row index
// outside the values is an IndexError, raised before anything is written.
void gather_rows(raster::ConstFloatValues values, std::int64_t cols, std::span<const std::int64_t> rows,
                 raster::FloatValues out, int workers);

// The entries of `rows` whose row of `values` (`cols` values a row) holds at
// least one finite value, in order. A row without one is a gap in every band:
// it has nothing to train on, and a batch of such rows is skipped. A row index
// outside the values is an IndexError.
std::vector<std::int64_t> rows_with_finite_values(raster::ConstFloatValues values, std::int64_t cols,
                                                  std::span<const std::int64_t> rows);

// Model inputs of flat sample indices: out row k = xyz row (idx % spatial)
// (`dims` floats) followed by time_lut[idx / spatial]. Indices outside
// [0, spatial * time_lut.size()) are an IndexError, raised before writing.
void gather_coordinates(std::span<const float> xyz, std::int64_t dims, std::span<const float> time_lut,
                        std::int64_t spatial, std::span<const std::int64_t> idx, std::span<float> out,
                        int workers);

// One draw of a strided pass over n items: positions (offset + i * stride)
// mod n for i in [cursor, cursor + out.size()), computed without overflow.
void strided_positions(std::int64_t n, std::int64_t offset, std::int64_t stride, std::int64_t cursor,
                       std::span<std::int64_t> out);

// One draw of a strided pass that selects from `index`: out[k] =
// index[(offset + (cursor + k) * stride) mod index.size()], as int64.
using ConstPositionSpan = std::variant<std::span<const std::int32_t>, std::span<const std::int64_t>>;
void strided_select(ConstPositionSpan index, std::int64_t offset, std::int64_t stride, std::int64_t cursor,
                    std::span<std::int64_t> out, int workers);

}  // namespace quorlib::encoder
