#include "field/level_table.hpp"

#include <cmath>
#include <limits>

#include "common/errors.hpp"

namespace quorlib::field {
namespace {

constexpr std::int64_t kSizeLimit = std::int64_t{1} << 62;

// n^dim, saturated at kSizeLimit (only compared against table sizes below it).
std::int64_t saturating_power(std::int64_t n, int dim) {
  std::int64_t r = 1;
  for (int d = 0; d < dim; ++d) {
    if (n != 0 && r > kSizeLimit / n) return kSizeLimit;
    r *= n;
  }
  return r;
}

std::int64_t ceil_to_int(double v) {
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw ValueError("cannot convert float infinity to integer");
  const double c = std::ceil(v);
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
    level.scale = raw_scale - 1.0;
    const std::int64_t grid_size = saturating_power(level.n_verts, dim);
    const std::int64_t aligned = grid_size >= kSizeLimit ? kSizeLimit : align8(grid_size);
    level.table_size = aligned < max_hash_size ? aligned : max_hash_size;
    level.hashed = level.table_size < grid_size;
    level.offset = offset;
    if (level.table_size > (kSizeLimit - offset) / params.features_per_level)
      throw ValueError("grid table too large");
    offset += level.table_size * params.features_per_level;
    table.levels.push_back(level);
  }
  table.n_params = offset;
  return table;
}

}  // namespace quorlib::field
