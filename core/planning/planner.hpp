// Tiling and model sizes for an input, chosen from its sizes alone: the
// sizing formulas of hash grids, decoder and GPU memory, the planner that
// combines them into a flat parameter mapping with estimates, and the
// sections of the nested configuration built from such a mapping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dates.hpp"
#include "json/json.hpp"
#include "planning/plan_keys.hpp"

namespace quorlib::planning {

inline constexpr std::int64_t kHashMin = 16;
inline constexpr std::int64_t kHashMaxXy = 25;
inline constexpr double kActivationBufferGb = 2.0;
inline constexpr double kDefaultGpuMemGb = 8.0;
inline constexpr double kDefaultSafetyFactor = 0.85;

struct DtypeScale {
  std::string_view dtype;
  double scale;
};
// Stored value -> physical value, per raster data type name.
inline constexpr std::array<DtypeScale, 5> kDtypeScale{{
    {"uint8", 1.0 / 255.0},
    {"uint16", 0.0001},
    {"int16", 0.0001},
    {"float32", 1.0},
    {"float64", 1.0},
}};
// The scale of a type name, or nothing for a name outside the table.
std::optional<double> dtype_scale(std::string_view dtype) noexcept;

// x rounded to the nearest integer, an exact half to the even neighbour.
double round_half_even(double x) noexcept;
// x rounded to `decimals` decimals as a correctly rounded decimal, read back
// as the double nearest to it.
double round_decimals(double x, int decimals);

// Parameters of a hash grid: per level min(res^dims, 2^hash_size) slots of
// `features` values, res = base_res * scale^i rounded (at least 1).
// ValueError when the count does not fit in 64 bits.
std::int64_t count_hash_params(std::int64_t base_res, double scale, std::int64_t n_levels, std::int64_t hash_size,
                               std::int64_t features, std::int64_t dims);
// The smallest hash size whose table holds the finest level's cells with at
// most max_collision_ratio cells per slot, within [kHashMin, hard_cap].
// ValueError for a ratio below 1.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, std::int64_t n_levels,
                                                 std::int64_t dims, double max_collision_ratio = 1.0,
                                                 std::int64_t hard_cap = kHashMaxXy);
// Weights and biases of a dense decoder input -> hidden (x n_hidden_layers + 1) -> output.
std::int64_t decoder_params(std::int64_t hidden, std::int64_t n_hidden_layers, std::int64_t input_dim,
                            std::int64_t output_dim);
// The residual threshold for a volume of values: base, 4x, 10x or 20x base
// above 1e8, 1e9 and 5e9 values.
double residual_threshold_for(std::int64_t total_values, double base = 0.005);
// GPU memory in GB (2^30 bytes): 24 bytes per parameter plus the activation
// buffer, 2 GB and 0.05 GB per output channel up to 4 GB more.
double estimate_gpu_mem_gb(std::int64_t total_params, std::int64_t block_pixels = 1, std::int64_t n_bands = 3);
// The free memory of the GPU, where it can be learnt; nothing here.
std::optional<double> gpu_free_gb() noexcept;

struct ScaleLevels {
  double scale = 1.0;
  std::int64_t levels = 0;
};
// A per-level scale in [lo, hi] (rounded up to four decimals) and a level
// count in [l_min, l_max] whose finest level reaches extent * overshoot
// from `base`.
ScaleLevels solve_scale_levels(double extent, double base, std::int64_t n_levels_default, double lo = 1.1,
                               double hi = 2.0, std::int64_t l_min = 2, std::int64_t l_max = 16,
                               double overshoot = 1.0);
// A hash size for n_cells cells: about log2(target_frac * n_cells), kept in
// the fill band [frac_lo, frac_hi] and then in [kHashMin, hard_cap].
std::int64_t solve_hash(double n_cells, double frac_lo = 0.25, double frac_hi = 0.5, double target_frac = 0.4,
                        std::int64_t hard_cap = kHashMaxXy);

// What the planner and its report read of an input's description.
struct ProbeSummary {
  std::string input_folder;  // path text
  std::int64_t n_files = 0;
  std::int64_t file_size_total = 0;
  std::int64_t height = 0, width = 0, frames = 0, n_bands = 0;
  std::string dtype;
  std::vector<dates::DateTime> dates;
  std::optional<std::string> crs;
  std::vector<std::string> notes;
  // The least and greatest valid stored value of a bounded sample; absent
  // when nothing was sampled.
  std::optional<double> sampled_min, sampled_max;
  // Of a type that scales to reflectance: the sampled valid values and those
  // in [0, 1] after scaling; absent from records that do not count them.
  std::optional<std::int64_t> sampled_count, sampled_in_unit;
  // Of a type with a saturated value (values::saturation_value): the
  // greatest sampled value below it.
  std::optional<double> sampled_unsaturated_max;
  // The source returns physical values, scaled by itself.
  bool scaled_by_source = false;
  // The frames carry dates of their own; else the dates are those the run
  // gives undated frames, and the plan sets no date range.
  bool dated = true;
};

// How a plan reads the stored values. An integer type of the scale table is
// scaled reflectance (valid range [0, max(1, the greatest sampled value that
// is not saturated, once scaled)], saturated values being gaps) unless the
// source scales its own values or fewer than 99 % of the sampled values lie
// in [0, 1] once scaled; either way the values are then taken as they are
// (scale 1, no valid range) and the residual thresholds, meant for
// reflectance, grow by the factor not applied.
struct ValueScaling {
  enum class Reason { kType, kSourceScales, kNotReflectance };
  double data_scale = 1.0;
  bool reflectance = false;      // valid range [0, range_max]
  double range_max = 1.0;        // max(1, the greatest unsaturated sampled value after scaling)
  std::optional<double> saturated;  // reflectance: the stored saturated value, a gap
  double threshold_factor = 1.0;
  Reason reason = Reason::kType;
};
ValueScaling value_scaling(const ProbeSummary& probe);
// The report's line on the values: the reflectance range planned (and the
// saturated value), the values taken as stored because their type is no
// scaled reflectance, or a choice other than the type's.
std::string value_scaling_line(const ProbeSummary& probe, const ValueScaling& scaling);

struct PlanOptions {
  std::optional<double> gpu_mem_gb;  // default: the free GPU memory, else 8 GB
  double safety_factor = kDefaultSafetyFactor;
  std::optional<std::pair<std::int64_t, std::int64_t>> block_size;  // (bh, bw), default (1, 1)
  // 0 or less, or at least the input's extent on the axis, switches tiling
  // of that axis off; another value is the tile size.
  std::optional<std::int64_t> xy_tile_size;
  std::optional<std::int64_t> t_tile_size;
};

struct Plan {
  json::Object params;      // the flat parameter mapping, keys in their fixed order
  json::Object estimated;   // total_params, total_params_M, gpu_mem_gb, ...
  json::Array downgrades;   // {"rule", "msg"} objects
  std::string report;
  bool feasible = true;
};

// Plans tiling and model sizes for the input. ValueError for an input
// without dates or a block size of 0 x 0.
Plan estimate_params(const ProbeSummary& probe, const PlanOptions& options = {});

// "YYYY-MM-DD" of a date-time.
std::string date_text(const dates::DateTime& dt);

// The person-readable report of a plan. Required keys missing from params,
// estimated or a downgrade entry are a KeyError naming the key.
std::string build_report(const ProbeSummary& probe, const json::Object& params, const json::Object& estimated,
                         const json::Array& downgrades, bool feasible);

}  // namespace quorlib::planning
