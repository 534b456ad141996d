// The level table of a multiresolution hash grid: vertices per axis, the
// coordinate scale, the table size and the addressing (dense or hashed) of
// every level, and where each level's block starts in the grid's table.
//
// The float32 steps of the construction decide the grid sizes (a scale one
// unit in the last place above an integer adds a vertex on every axis), so
// level_table.cpp is compiled without floating-point contraction.
#pragma once

#include <cstdint>
#include <vector>

namespace quorlib::field {

// Size parameters of one grid (the dimension is given separately).
struct GridParams {
  int n_levels = 0;
  int features_per_level = 2;
  int log2_hashmap_size = 19;    // log2 of the largest table a level may have
  double base_resolution = 16;   // vertices per axis of the coarsest level
  double per_level_scale = 2.0;  // resolution growth from one level to the next
};

struct GridLevel {
  std::int64_t n_verts = 0;     // vertices per axis
  double scale = 0;             // maps a coordinate onto the vertex grid
  std::int64_t table_size = 0;  // entries of the level's table
  bool hashed = false;          // addressed through the spatial hash
  std::int64_t offset = 0;      // start of the level's block, counted in floats
};

struct LevelTable {
  int dim = 0;
  int features_per_level = 0;
  std::vector<GridLevel> levels;
  std::int64_t n_params = 0;  // floats of the whole table

  int n_levels() const noexcept { return static_cast<int>(levels.size()); }
  int output_dim() const noexcept { return n_levels() * features_per_level; }
};

// Rounds up to a multiple of 8.
constexpr std::int64_t align8(std::int64_t x) noexcept { return (x + 7) / 8 * 8; }

// Builds the level table of a `dim`-dimensional grid. Throws ValueError when
// the scale is not a finite number (a per-level scale of zero or below) or a
// size is out of range.
LevelTable make_level_table(int dim, const GridParams& params);

// ------------------------------------------------ the tensor-library grid

// The grid of the tensor-library network checks its sizes before building
// its table: ValueError "grid dimension out of range" for a dimension
// outside 1..16, "grid size out of range" for more than 1024 levels, a log2
// table size outside 0..61 or features per level outside 1..2^20. Fewer than
// no levels build an empty table.
inline constexpr std::int64_t kMaxTensorGridDims = 16;
LevelTable tensor_grid_table(std::int64_t dim, std::int64_t n_levels, std::int64_t features_per_level,
                             std::int64_t log2_hashmap_size, double base_resolution, double per_level_scale);

// The table column by column, as that grid keeps it in its buffers: `offsets`
// ends with the table's size, `base_offsets` does not; `corner_bits` holds
// 2^dim rows of dim values, bit d of corner c at [c][d].
struct LevelColumns {
  std::vector<std::int64_t> resolutions, sizes, offsets, base_offsets, hashed, corner_bits;
  std::vector<double> scales;
};
LevelColumns level_columns(const LevelTable& table);

}  // namespace quorlib::field
