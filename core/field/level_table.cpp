/*
 * Works out the levels of a grid one after the other: resolution, coordinate scale, table size,
 * dense or hashed addressing, and the running offset of each block. make_level_table does the
 * work; tensor_grid_table puts stricter 64-bit range checks before it, and level_columns turns the
 * result into flat columns. Sizes are kept at or below 2^62, so the sums and products stay within
 * int64.
 */
#include "field/level_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "field/grid_index.hpp"

namespace quorlib::field {
namespace {

constexpr std::int64_t kSizeLimit = std::int64_t{1} << 62;

// n^dim, saturated at kSizeLimit (only compared against table sizes below it).
std::int64_t saturating_power(std::int64_t n, int dim) {
  std::int64_t r = 1;
  for (int d = 0; d < dim; ++d) {
    // Divides instead of multiplying, so the product is tested before it can overflow. For n =
    // 2^21 and dim = 3, r reaches 2^42, which exceeds 2^62 / 2^21 = 2^41, and the limit is
    // returned.
    if (n != 0 && r > kSizeLimit / n) return kSizeLimit;
    r *= n;
  }
  return r;
}

std::int64_t ceil_to_int(double v) {
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw ValueError("cannot convert float infinity to integer");
  const double c = std::ceil(v);
  // Also keeps the cast below defined, since c then fits in an int64.
  if (c < 1.0 || c >= static_cast<double>(kSizeLimit))
    throw ValueError("grid resolution out of range");
  return static_cast<std::int64_t>(c);
}

}  // namespace

LevelTable make_level_table(int dim, const GridParams& params) {
  if (dim < 1 || dim > 62) throw ValueError("grid dimension out of range");
  if (params.features_per_level < 1) throw ValueError("features per level must be at least 1");
  if (params.log2_hashmap_size < 0 || params.log2_hashmap_size > 61)
    throw ValueError("log2_hashmap_size out of range");

  LevelTable table;
  table.dim = dim;
  table.features_per_level = params.features_per_level;

  // A per-level scale of 0 gives minus infinity here; at level 0 that times 0 is NaN, which
  // ceil_to_int rejects.
  const float log2_scale_f32 = std::log2(static_cast<float>(params.per_level_scale));
  const std::int64_t max_hash_size = std::int64_t{1} << params.log2_hashmap_size;
  const float base_f32 = static_cast<float>(params.base_resolution);

  std::int64_t offset = 0;
  for (int l = 0; l < params.n_levels; ++l) {
    const float exponent = static_cast<float>(l) * log2_scale_f32;
    const float e = std::exp2(exponent);
    const float raw_f32 = e * base_f32;
    const double raw_scale = static_cast<double>(raw_f32);

    GridLevel level;
    level.n_verts = ceil_to_int(raw_scale);
    // One less than the unrounded resolution: for 16 vertices the scale is 15, so coordinate 1.0
    // lands on the last vertex, 15.
    level.scale = raw_scale - 1.0;
    const std::int64_t grid_size = saturating_power(level.n_verts, dim);
    const std::int64_t aligned = grid_size >= kSizeLimit ? kSizeLimit : align8(grid_size);
    level.table_size = aligned < max_hash_size ? aligned : max_hash_size;
    // Compared with the unpadded vertex count, so padding alone does not cause hashing. With a
    // limit of 2^19, 16^3 = 4096 vertices stay dense, while 128^3 = 2097152 get 524288 entries and
    // are hashed. A hashed level has exactly max_hash_size entries, a power of two.
    level.hashed = level.table_size < grid_size;
    level.offset = offset;
    // Tested by division before the offset grows, so offset stays at or below 2^62.
    if (level.table_size > (kSizeLimit - offset) / params.features_per_level)
      throw ValueError("grid table too large");
    offset += level.table_size * params.features_per_level;
    table.levels.push_back(level);
  }
  table.n_params = offset;
  return table;
}

LevelTable tensor_grid_table(std::int64_t dim, std::int64_t n_levels, std::int64_t features_per_level,
                             std::int64_t log2_hashmap_size, double base_resolution, double per_level_scale) {
  if (dim < 1 || dim > kMaxTensorGridDims) throw ValueError("grid dimension out of range");
  if (n_levels > 1024 || log2_hashmap_size > 61 || log2_hashmap_size < 0 || features_per_level < 1 ||
      features_per_level > (1 << 20))
    throw ValueError("grid size out of range");
  // The checks above ran on the 64-bit values, so these casts to int lose nothing.
  return make_level_table(static_cast<int>(dim),
                          GridParams{static_cast<int>(std::max<std::int64_t>(n_levels, 0)),
                                     static_cast<int>(features_per_level), static_cast<int>(log2_hashmap_size),
                                     base_resolution, per_level_scale});
}

LevelColumns level_columns(const LevelTable& table) {
  LevelColumns c;
  for (const GridLevel& level : table.levels) {
    c.resolutions.push_back(level.n_verts);
    c.scales.push_back(level.scale);
    c.sizes.push_back(level.table_size);
    c.hashed.push_back(level.hashed ? 1 : 0);
    c.offsets.push_back(level.offset);
  }
  // Copied before the total is appended, so it keeps one entry per level.
  c.base_offsets = c.offsets;
  c.offsets.push_back(table.n_params);
  // For dim = 2 the rows are 0 0, 1 0, 0 1, 1 1: axis 0 changes fastest.
  const std::int64_t corners = std::int64_t{1} << table.dim;
  for (std::int64_t corner = 0; corner < corners; ++corner)
    for (int d = 0; d < table.dim; ++d) c.corner_bits.push_back((corner >> d) & 1);
  return c;
}

std::int64_t hash_prime(std::int64_t axis) {
  if (axis < 0 || axis >= kMaxHashDims) throw IndexError("list index out of range");
  return static_cast<std::int64_t>(kHashPrimes[static_cast<std::size_t>(axis)]);
}

std::int64_t checked_hash_index(std::span<const std::int64_t> vertex, std::int64_t table_size) {
  // An eighth coordinate would read past the end of kHashPrimes, and a table size of zero would
  // divide by zero, so both are refused before hash_index.
  if (vertex.size() > static_cast<std::size_t>(kMaxHashDims)) throw IndexError("list index out of range");
  if (table_size <= 0) throw ValueError("table_size must be positive");
  return hash_index(vertex, table_size);
}

}  // namespace quorlib::field
