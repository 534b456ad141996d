/*
 * Sets up what a preparation needs before it runs: storage for the in-memory branch, or the
 * metadata record for the streaming one. in_memory_arrays decides whether the volume can itself
 * serve as the training matrix and keeps the answer in new_matrix. out() reads that flag later to
 * tell the writer whether there is a matrix to fill.
 */
#include "encoder/training_arrays.hpp"

#include <algorithm>

namespace quorlib::encoder {

TrainingMatrixOut InMemoryArrays::out() const {
  TrainingMatrixOut o{std::nullopt, valid.as<std::uint8_t>(), arrays.pixel_mask.as<std::uint8_t>(),
                      arrays.mask.as<std::uint8_t>()};
  // A volume used in place already holds the values, so the matrix stays unset and only the masks
  // are offered for writing.
  if (new_matrix) o.matrix = arrays.values.floats();
  return o;
}

InMemoryArrays in_memory_arrays(const CubeDims& dims, const BlockGrid& grid, raster::ValueType target,
                                const HostArray& volume, std::span<const double> t_norms, std::int64_t budget) {
  const ElementType element = target == raster::ValueType::float16 ? ElementType::float16 : ElementType::float32;
  InMemoryArrays m;
  m.new_matrix = !grid.unit() || volume.type() != element;
  // Comes before the allocations so that a refused size costs no memory. A reused volume counts as
  // 0 bytes a value, since no matrix is allocated for it.
  check_prep_size(dims, grid, m.new_matrix ? raster::value_type_size(target) : 0, PrepBranch::in_memory, budget);
  const std::int64_t pixels = dims.pixels(), rows = dims.frames * grid.cells();
  m.arrays.values = m.new_matrix ? HostArray::allocate(element, {rows, grid.row_width(dims.bands)})
                                 : volume.reshaped({pixels, dims.bands});
  m.valid = HostArray::allocate(ElementType::boolean, {pixels});
  m.arrays.pixel_mask = HostArray::allocate(ElementType::boolean, {pixels});
  // Needs valid to be allocated already, because with 1 x 1 blocks a pixel and a row are the same
  // thing and one mask serves both.
  m.arrays.mask = grid.unit() ? m.valid : HostArray::allocate(ElementType::boolean, {rows});
  build_tables(m.arrays, grid.grid_h, grid.grid_w, t_norms);
  return m;
}

PreparedMetaInput streaming_meta(const CubeDims& dims, const BlockGrid& grid, bool use_log,
                                 std::pair<double, double> valid_range) {
  // The limits are narrowed to float32 and later widened again, so the record holds the float32
  // value: 0.1 is stored as about 0.1000000015.
  std::pair<float, float> physical{static_cast<float>(valid_range.first), static_cast<float>(valid_range.second)};
  if (use_log) physical = log_valid_range(valid_range.first, valid_range.second);
  PreparedMetaInput meta{PrepBranch::streaming, dims, grid, use_log, {}, false};
  // A negative band count is raised to 0 here, as the cast to size_t would otherwise ask for a
  // huge vector.
  meta.channel_ranges.assign(static_cast<std::size_t>(std::max<std::int64_t>(dims.bands, 0)),
                             {static_cast<double>(physical.first), static_cast<double>(physical.second)});
  return meta;
}

}  // namespace quorlib::encoder
