// The arrays a preparation makes before it writes them: the in-memory
// branch's matrix, masks and tables, and what the streaming branch records.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "encoder/prepare.hpp"
#include "encoder/prepared_arrays.hpp"
#include "encoder/prepared_meta.hpp"
#include "raster/values.hpp"

namespace quorlib::encoder {

// The arrays of an in-memory preparation of `dims` on `grid`, allocated
// before anything changes (their size checked against `budget` first): with
// 1 x 1 blocks and a `volume` of the `target` element type the training
// matrix is the volume's own storage (as rows of bands), else new storage.
// `valid` receives the pixel validity the preparation writes (with 1 x 1
// blocks the row mask itself).
struct InMemoryArrays {
  PreparedArrays arrays;
  HostArray valid;
  bool new_matrix = false;

  // Where prepare_training_matrix writes.
  TrainingMatrixOut out() const;
};
InMemoryArrays in_memory_arrays(const CubeDims& dims, const BlockGrid& grid, raster::ValueType target,
                                const HostArray& volume, std::span<const double> t_norms, std::int64_t budget);

// What a streaming preparation records: every band's range is the source's
// valid range (its log1p in float32 with use_log).
PreparedMetaInput streaming_meta(const CubeDims& dims, const BlockGrid& grid, bool use_log,
                                 std::pair<double, double> valid_range);

}  // namespace quorlib::encoder
