/*
 * Turns a probe of the input data into a full set of training parameters, with cost estimates and
 * a report. estimate_params leads: it chooses tiles, sizes a spatial and a temporal hash grid for
 * the tile extent, lets value_scaling decide how stored values are read, fills the parameters and
 * then estimates memory, file size and time. For the spatial grid, solve_scale_levels gives scale
 * and level count, solve_hash the table size, and count_hash_params the parameters that follow
 * from them. Integer products and sums that could overflow mostly go through checked helpers that
 * throw ValueError, and a memory need over budget adds a warning without changing a parameter.
 */
#include "planning/planner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "planning/int_math.hpp"
#include "values/observation.hpp"

namespace quorlib::planning {
namespace {

using detail::add;
using detail::floor_div;
using detail::mul;
using detail::to_int64;

// An axis longer than its trigger is cut into tiles, and the tile size is then held between Min
// and Max. An override bypasses all three.
constexpr std::int64_t kXyTileTrigger = 3000;
constexpr std::int64_t kXyTileMin = 1500;
constexpr std::int64_t kXyTileMax = 2500;
constexpr std::int64_t kTTileTrigger = 200;
constexpr std::int64_t kTTileMin = 100;
constexpr std::int64_t kTTileMax = 200;
constexpr std::int64_t kXyBaseRes = 64;
constexpr std::int64_t kXyFeatures = 4;
constexpr std::int64_t kXyLevelsDefault = 12;
// Aims the finest level 1 % past the extent: 1000 blocks give a target resolution of 1010.
constexpr double kXyOvershoot = 1.01;
constexpr std::int64_t kTLevelsDefault = 8;
constexpr std::int64_t kTHashLimit = 22;
constexpr double kSpatialScaleStart = 0.1;
constexpr double kSpatialScaleFactor = 0.7;
constexpr double kSpatialScaleFloor = 0.02;
constexpr std::int64_t kDecoderHidden = 64;
constexpr std::int64_t kDecoderLayers = 3;
// The assumed speed at kReferenceParams parameters; the time estimate scales from this pair.
constexpr double kBaseQps = 350000.0;
constexpr double kReferenceParams = 224000000.0;
constexpr int kQuantizationBit = 8;
// A grid with more levels than this is no model anyone trains.
constexpr std::int64_t kMaxLevelsCounted = 10'000'000;

std::int64_t ceil_int(double x, const char* what) { return to_int64(std::ceil(x), what); }
std::int64_t floor_int(double x, const char* what) { return to_int64(std::floor(x), what); }
// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
std::int64_t round_int(double x, const char* what) { return to_int64(round_half_even(x), what); }

// Python's max(a, b) and min(a, b): the first argument unless the second is
// strictly larger (smaller).
double py_max(double a, double b) { return b > a ? b : a; }
// Comparisons with NaN are false, so a NaN in b yields a, while a NaN in a is kept. Swapping the
// arguments would change that.
double py_min(double a, double b) { return b < a ? b : a; }

// x to the power n for a whole n, saturated at INT64_MAX (res >= 1).
std::int64_t saturated_power(std::int64_t x, std::int64_t n) {
  // A negative power is a fraction for x above 1, and its whole part is 0.
  if (n < 0) return x == 1 ? 1 : 0;
  std::int64_t r = 1;
  for (std::int64_t k = 0; k < n; ++k) {
    // 1 stays 1 however often it is multiplied, so stopping here avoids a long loop for a large n.
    // From 2 upwards the overflow test ends the loop within 63 steps.
    if (x == 1) break;
    if (__builtin_mul_overflow(r, x, &r)) return std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// n cubed as the double nearest to the exact integer.
double cubed(std::int64_t n) {
  // The limit keeps the product inside 128 bits: 4e12 cubed is 6.4e37, below 2^127 at about
  // 1.7e38. Converting once at the end rounds once.
  if (n > -4'000'000'000'000 && n < 4'000'000'000'000) return static_cast<double>(static_cast<__int128>(n) * n * n);
  return std::pow(static_cast<double>(n), 3.0);
}

// A tile of -1 means the axis is left whole. The extent is the length one model has to cover, so
// it is the tile size when there are tiles and the full size otherwise.
struct TileChoice {
  std::int64_t tile = -1;
  std::int64_t extent = 0;
};

TileChoice choose_tiles(std::int64_t size, std::optional<std::int64_t> override_size, std::int64_t trigger,
                        std::int64_t lo, std::int64_t hi) {
  if (override_size) {
    const std::int64_t ov = *override_size;
    // An override of 0 or less, or one that covers the whole axis, turns tiling off even where the
    // size is above the trigger.
    if (ov <= 0 || ov >= size) return {-1, size};
    return {ov, ov};
  }
  if (size > trigger) {
    // Finds the fewest tiles no longer than hi, then shares the length among them: a side of 6000
    // with hi 2500 needs 3 tiles of 2000, and 250 frames with hi 200 need 2 tiles of 125.
    const std::int64_t n = std::max<std::int64_t>(1, ceil_int(static_cast<double>(size) / static_cast<double>(hi), "tile count"));
    std::int64_t tile = ceil_int(static_cast<double>(size) / static_cast<double>(n), "tile size");
    tile = std::max(lo, std::min(tile, hi));
    return {tile, tile};
  }
  return {-1, size};
}

}  // namespace

std::optional<double> dtype_scale(std::string_view dtype) noexcept {
  for (const auto& e : kDtypeScale)
    if (e.dtype == dtype) return e.scale;
  return std::nullopt;
}

// std::nearbyint follows the current rounding mode, so halves go to even only while the default
// mode is in force.
double round_half_even(double x) noexcept { return std::nearbyint(x); }

double round_decimals(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // The largest double has 309 digits before the point, which leaves room for about 200 decimals.
  // Going through decimal text rounds the stored value once, where scaling by a power of ten could
  // add an error of its own.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return std::strtod(buf, nullptr);
}

// Adds up, per level, the smaller of grid cells and table slots, times the features. With base 64,
// scale 2, 2 dimensions, hash size 14 and 4 features, level 0 has 4096 cells and adds 16384; level
// 1 has 16384 cells, which fills the table, so it and each later level add 65536. Three levels
// make 147456.
std::int64_t count_hash_params(std::int64_t base_res, double scale, std::int64_t n_levels, std::int64_t hash_size,
                               std::int64_t features, std::int64_t dims) {
  if (n_levels <= 0 || features == 0) return 0;
  if (n_levels > kMaxLevelsCounted) throw ValueError("n_levels " + std::to_string(n_levels) + " is too large");
  // Shifting by 63 or more does not fit a signed 64-bit integer, so such a table counts as
  // unlimited. A negative size gives no slots.
  const std::int64_t slots = hash_size < 0    ? 0
                             : hash_size >= 63 ? std::numeric_limits<std::int64_t>::max()
                                               : (std::int64_t{1} << hash_size);
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < n_levels; ++i) {
    const double real_res = static_cast<double>(base_res) * std::pow(scale, static_cast<double>(i));
    const std::int64_t res = std::max<std::int64_t>(1, round_int(real_res, "level resolution"));
    const std::int64_t cells = saturated_power(res, dims);
    const std::int64_t term = mul(std::min(cells, slots), features, "hash grid parameter count");
    // From here on every level has the same term: the table is full and the
    // resolution only grows, or the resolution stays at one cell.
    const bool settled = (scale >= 1.0 && cells >= slots) || (res == 1 && scale >= 0.0 && scale <= 1.0) || scale == 1.0;
    // Closes the sum in one step, with level i itself among the n_levels - i levels counted. This
    // also spares the later levels, whose resolution might no longer fit in 64 bits.
    if (settled) return add(total, mul(term, n_levels - i, "hash grid parameter count"), "hash grid parameter count");
    total = add(total, term, "hash grid parameter count");
  }
  return total;
}

// Finds the smallest table, as a power of two, whose cells per slot stay within the ratio at the
// finest level. A resolution of 1024 in 2 dimensions has 2^20 cells, and a ratio of 4 then needs
// 18 bits. The floor kHashMin is applied last and wins over a lower hard_cap.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale, std::int64_t n_levels,
                                                 std::int64_t dims, double max_collision_ratio,
                                                 std::int64_t hard_cap) {
  if (max_collision_ratio < 1.0) throw ValueError("max_collision_ratio must be >= 1.0");
  const double finest_res = base_res * std::pow(scale, static_cast<double>(n_levels - 1));
  const std::int64_t res = std::max<std::int64_t>(1, round_int(finest_res, "finest resolution"));
  double cells = 0.0;
  // The integer power is preferred for being exact. INT64_MAX marks saturation, and a negative
  // dims would be cut to 0 or 1, so both cases use the floating-point power.
  const std::int64_t exact = saturated_power(res, dims);
  if (dims >= 0 && exact != std::numeric_limits<std::int64_t>::max())
    cells = static_cast<double>(exact);
  else
    cells = std::pow(static_cast<double>(res), static_cast<double>(dims));
  const std::int64_t needed = ceil_int(std::log2(py_max(cells, 1.0) / max_collision_ratio), "hash size");
  return std::max(kHashMin, std::min(needed, hard_cap));
}

// Counts weights and biases of a dense network with n_hidden_layers square layers between the
// input and output layers. For 10 inputs, hidden 64, 3 layers and 1 output that is 704 + 12480 +
// 65 = 13249.
std::int64_t decoder_params(std::int64_t hidden, std::int64_t n_hidden_layers, std::int64_t input_dim,
                            std::int64_t output_dim) {
  const char* what = "decoder parameter count";
  const std::int64_t first = add(mul(input_dim, hidden, what), hidden, what);
  const std::int64_t middle = mul(n_hidden_layers, add(mul(hidden, hidden, what), hidden, what), what);
  const std::int64_t last = add(mul(hidden, output_dim, what), output_dim, what);
  return add(add(first, middle, what), last, what);
}

// Larger data gets a coarser threshold. The limits are inclusive: with base 0.005, exactly 100
// million values keep 0.005 and one more gives 0.02.
double residual_threshold_for(std::int64_t total_values, double base) {
  if (total_values <= 100'000'000) return base;
  if (total_values <= 1'000'000'000) return 4 * base;
  if (total_values <= 5'000'000'000) return 10 * base;
  return 20 * base;
}

double estimate_gpu_mem_gb(std::int64_t total_params, std::int64_t block_pixels, std::int64_t n_bands) {
  std::int64_t bytes = 0;
  // Multiplies as integers while the product fits and falls back to doubles on overflow, so that a
  // huge count gives a large estimate and no exception.
  const double per_param = __builtin_mul_overflow(total_params, 12, &bytes)
                               ? static_cast<double>(total_params) * 12.0
                               : static_cast<double>(bytes);
  // Comes to 24 bytes per parameter, so about 44.7 million parameters make 1.0.
  const double weights_gb = per_param * 2.0 / 1073741824.0;
  std::int64_t channels = 0;
  // On overflow only the sign still matters: equal signs mean a huge positive product, different
  // signs a negative one, which the clamp below would raise to 1 anyway.
  if (__builtin_mul_overflow(block_pixels, n_bands, &channels))
    channels = (block_pixels < 0) == (n_bands < 0) ? std::numeric_limits<std::int64_t>::max() : 1;
  const std::int64_t out_channels = std::max<std::int64_t>(1, channels);
  // The part per channel grows by 0.05 and stops at 4.0, reached at 80 channels.
  const double activation_gb = kActivationBufferGb + py_min(0.05 * static_cast<double>(out_channels), 4.0);
  return weights_gb + activation_gb;
}

// Gives no measurement, so estimate_params uses kDefaultGpuMemGb when the options name no size.
std::optional<double> gpu_free_gb() noexcept { return std::nullopt; }

// Chooses scale and level count so that base * scale^(levels - 1) reaches the target. For base 64,
// extent 2000 and overshoot 1.01, twelve levels need a scale of about 1.3686, which lies between
// 1.1 and 2.0 and is returned as 1.3687.
ScaleLevels solve_scale_levels(double extent, double base, std::int64_t n_levels_default, double lo, double hi,
                               std::int64_t l_min, std::int64_t l_max, double overshoot) {
  // Keeping the target at or above base means the scale is not below 1, even when the extent is
  // smaller than the coarsest grid.
  const double target = py_max(base, extent * overshoot);
  const auto scale_for = [&](std::int64_t levels) {
    if (levels <= 1) return 1.0;
    return std::pow(target / base, 1.0 / static_cast<double>(levels - 1));
  };
  // More levels lower the scale and fewer raise it, which is what the two loops below use. An
  // extent of 100 over base 64 starts near 1.042 with twelve levels and drops to five, where the
  // scale is about 1.121.
  std::int64_t levels = std::max(l_min, n_levels_default);
  double s = scale_for(levels);
  while (s > hi && levels < l_max) s = scale_for(++levels);
  while (s < lo && levels > l_min) s = scale_for(--levels);
  // The loops can stop at a level limit with the scale still outside its bounds, so it is forced
  // into them here.
  s = py_max(s, lo);
  s = py_min(s, hi);
  // Rounds up to four decimals, since rounding down could leave the finest level short of the
  // target.
  const double up = static_cast<double>(ceil_int(s * 10000.0, "level scale")) / 10000.0;
  return {round_decimals(up, 4), levels};
}

// Picks a table size near target_frac of the cells while staying between frac_lo and frac_hi. A
// million cells with 0.25, 0.5 and 0.4 give a lower end of 18, an upper end of 18 and a target of
// 19, so the result is 18. If the ends cross, the lower one wins.
std::int64_t solve_hash(double n_cells, double frac_lo, double frac_hi, double target_frac, std::int64_t hard_cap) {
  const std::int64_t h_lo = ceil_int(std::log2(py_max(1.0, n_cells * frac_lo)), "hash size");
  const std::int64_t h_hi = floor_int(std::log2(py_max(1.0, n_cells * frac_hi)), "hash size");
  const std::int64_t h_target = round_int(std::log2(py_max(1.0, n_cells * target_frac)), "hash size");
  const std::int64_t h = std::max(std::min(h_target, h_hi), h_lo);
  return std::max(kHashMin, std::min(h, hard_cap));
}

namespace {

// The greatest sampled stored value that is no saturated value of its type.
std::optional<double> unsaturated_max(const ProbeSummary& p) {
  const std::optional<double> saturation = values::saturation_value(p.dtype);
  // A type without a saturated value has nothing to leave out, so the plain maximum holds.
  if (!saturation) return p.sampled_max;
  if (p.sampled_unsaturated_max) return p.sampled_unsaturated_max;
  // A record without it: its maximum, unless that is the saturated value.
  if (p.sampled_max && *p.sampled_max >= *saturation) return std::nullopt;
  return p.sampled_max;
}

}  // namespace

// The order of the tests matters. A type without a scale below 1 is taken as stored, then a source
// that scales its own values ends the matter, and only after that do the samples decide between
// reflectance and plain numbers.
ValueScaling value_scaling(const ProbeSummary& probe) {
  ValueScaling out;
  const std::optional<double> scale = dtype_scale(probe.dtype);
  if (!scale || *scale >= 1.0) {
    out.data_scale = scale.value_or(1.0);
    return out;
  }
  // 1 / scale, exact where it is a whole number (10000, 255).
  double factor = 1.0 / *scale;
  // The reciprocal of a decimal scale can miss the whole number by a rounding error. The tolerance
  // is relative, so it works alike for 255 and 10000.
  if (std::abs(factor - std::nearbyint(factor)) < 1e-9 * factor) factor = std::nearbyint(factor);
  if (probe.scaled_by_source) {
    out.reason = ValueScaling::Reason::kSourceScales;
    return out;
  }
  // The stored bound 1 / scale itself is reflectance 1 (10000 of uint16, 255 of uint8).
  const double slack = 1e-9 * factor;
  // Saturated values become gaps of reflectance, so they neither stretch its range nor decide it.
  const std::optional<double> top = unsaturated_max(probe);
  // Of 1000 samples, 990 in the unit range suffice and 989 do not. A record without these counts
  // is judged by its extremes, where a missing extreme counts as fitting and one value outside is
  // enough to fail.
  bool fits;
  if (probe.sampled_count && probe.sampled_in_unit) {
    // By the bulk of the data: bright targets above 1 are ordinary in
    // reflectance products, so at least 99 % of the sampled values must fit.
    fits = *probe.sampled_count <= 0 ||
           static_cast<double>(*probe.sampled_in_unit) >= 0.99 * static_cast<double>(*probe.sampled_count);
  } else {
    fits = (!top || *top <= factor + slack) &&
           (!probe.sampled_min || *probe.sampled_min >= -slack);
  }
  // With scale 0.0001, a highest unsaturated sample of 12000 sets range_max to 1.2, so such bright
  // values are not cut off at 1.
  if (fits) {
    out.data_scale = *scale;
    out.reflectance = true;
    // The sampled bright values stay data.
    if (top && *top > factor + slack) out.range_max = *top * *scale;
    out.saturated = values::saturation_value(probe.dtype);
    return out;
  }
  out.reason = ValueScaling::Reason::kNotReflectance;
  // The values stay in stored units, so estimate_params multiplies the residual threshold by this
  // factor to match them.
  out.threshold_factor = factor;
  return out;
}

namespace {

// A sampled value: an integer as such, anything else in its shortest form.
std::string sampled_text(double v) {
  // The limit of 1e15 keeps the cast far inside 64 bits and the integer exact; 65535.0 prints as
  // 65535.
  if (std::isfinite(v) && v == std::nearbyint(v) && std::abs(v) < 1e15)
    return std::to_string(static_cast<std::int64_t>(v));
  return json::format_float(v);
}

}  // namespace

std::string value_scaling_line(const ProbeSummary& probe, const ValueScaling& scaling) {
  switch (scaling.reason) {
    case ValueScaling::Reason::kType: {
      if (!scaling.reflectance)
        return "  Values:  " + probe.dtype + " taken as stored: data_scale=" + json::format_float(scaling.data_scale) +
               ", no valid range";
      std::string line = "  Values:  reflectance: data_scale=" + json::format_float(scaling.data_scale) +
                         ", valid range [0, " +
                         (scaling.range_max > 1.0 ? json::format_float(scaling.range_max) : std::string("1")) + "]";
      if (scaling.saturated) line += "; " + sampled_text(*scaling.saturated) + " (saturated) is a gap of its band";
      return line;
    }
    case ValueScaling::Reason::kSourceScales:
      return "  Values:  the source scales its values: data_scale=1.0, no valid range";
    case ValueScaling::Reason::kNotReflectance:
      break;
  }
  // Only kNotReflectance gets here, as the other cases return. A missing extreme is shown as 0.
  const double factor = scaling.threshold_factor;
  return "  Values:  not reflectance (sampled maximum " + sampled_text(probe.sampled_max.value_or(0.0)) +
         ", minimum " + sampled_text(probe.sampled_min.value_or(0.0)) + "; " + probe.dtype + " reflectance is 0 to " +
         sampled_text(factor) + "): data_scale=1.0, no valid range, residual_threshold x" + sampled_text(factor);
}

std::string date_text(const dates::DateTime& dt) { return dt.to_string().substr(0, 10); }

// Every step follows from the probe and the options, and later steps use earlier results, so the
// order is tiles, grids, parameters, then estimates. Overflowing sizes, an empty list of dates and
// a zero block size end in a ValueError.
Plan estimate_params(const ProbeSummary& probe, const PlanOptions& options) {
  // Has to come before the minimum and maximum are dereferenced, as an empty range has neither.
  if (probe.dates.empty()) throw ValueError("min() arg is an empty sequence");
  const auto [earliest, latest] = std::minmax_element(probe.dates.begin(), probe.dates.end());
  // The end date is set one day after the latest date, and 9999-12-31 has no following day within
  // four-digit years.
  if (latest->year == 9999 && latest->month == 12 && latest->day == 31) throw ValueError("date value out of range");

  // GPU memory and budget.
  double gpu_mem = kDefaultGpuMemGb;
  if (options.gpu_mem_gb)
    gpu_mem = *options.gpu_mem_gb;
  else if (const auto free = gpu_free_gb())
    gpu_mem = *free;
  // The budget does not fall below 1 GB, whatever the memory and safety factor.
  const double mem_budget = py_max(1.0, gpu_mem * options.safety_factor);

  // Sizes, block and tiling.
  const std::int64_t H = probe.height, W = probe.width, T = probe.frames, n_bands = probe.n_bands;
  // The longer side alone decides the tile size, and the one result serves both height and width.
  const std::int64_t side = std::max(H, W);
  const std::int64_t pixels = mul(H, W, "pixel count");
  const auto [bh, bw] = options.block_size.value_or(std::pair<std::int64_t, std::int64_t>{1, 1});
  const std::int64_t block_pixels = mul(bh, bw, "block size");
  const TileChoice xy = choose_tiles(side, options.xy_tile_size, kXyTileTrigger, kXyTileMin, kXyTileMax);
  const TileChoice t = choose_tiles(T, options.t_tile_size, kTTileTrigger, kTTileMin, kTTileMax);
  const bool tiled_enabled = xy.tile > 0 || t.tile > 0;

  // Spatial grid, over the extent in blocks.
  const std::int64_t bmul = std::max(bh, bw);
  // Guards the division that follows, since a block size of 0 by 0 would make the extent infinite.
  if (bmul == 0) throw ValueError("division by zero");
  // The grid covers blocks, not pixels: a tile of 2000 with blocks of 2 by 4 spans 500, as the
  // longer block side is the divisor.
  const std::int64_t block_extent = std::max<std::int64_t>(
      1, ceil_int(static_cast<double>(xy.extent) / static_cast<double>(bmul), "block extent"));
  const ScaleLevels xy_grid =
      solve_scale_levels(static_cast<double>(block_extent), kXyBaseRes, kXyLevelsDefault, 1.1, 2.0, 2, 16, kXyOvershoot);
  const std::int64_t xy_hash =
      solve_hash(static_cast<double>(mul(block_extent, block_extent, "block grid")), 0.25, 0.5, 0.4, kHashMaxXy);

  // Temporal grid: x, y and t, with x and y scaled down until its effective
  // cells fit the temporal hash limit.
  const bool disable_temporal = T == 1;
  // These values stand in the plan when there is a single frame; the temporal grid is then left
  // out of the parameter count and the decoder inputs.
  std::int64_t t_base = 4, t_levels = 1, t_hash = 8, t_f = 1;
  double t_scale = 1.0, spatial_scale = 1.0;
  if (!disable_temporal) {
    t_base = 16;
    t_f = 4;
    const ScaleLevels g = solve_scale_levels(static_cast<double>(t.extent), 16, kTLevelsDefault);
    t_scale = g.scale;
    t_levels = g.levels;
    spatial_scale = kSpatialScaleStart;
    const double frames_cubed = cubed(t.extent);
    // Shrinks x and y until the table is small enough. An extent of 1000 frames gives 1e9 * 0.01
    // cells and 23 bits, one above the limit; at 0.07 there are 4.9 million cells and 22 bits, and
    // the loop ends.
    for (;;) {
      const double eff_voxels = frames_cubed * std::pow(spatial_scale, 2.0);
      t_hash = round_int(std::log2(py_max(1.0, eff_voxels)), "temporal hash size");
      // The floor is tested before the next reduction, so the scale can end a little below it:
      // after 0.024 comes 0.0168, where the loop stops whatever the size. The clamp after the loop
      // then enforces the limit.
      if (t_hash <= kTHashLimit || spatial_scale <= kSpatialScaleFloor) break;
      spatial_scale *= kSpatialScaleFactor;
    }
    spatial_scale = round_decimals(spatial_scale, 4);
    t_hash = std::max(kHashMin, std::min(t_hash, kTHashLimit));
  }

  const ValueScaling scaling = value_scaling(probe);
  // Reflectance lies in [0, 1]; values taken as they are have no fixed range.
  const json::Value valid_range =
      !scaling.reflectance ? json::Value()
      : scaling.range_max > 1.0 ? json::Value(json::Array{json::Value(0), json::Value(scaling.range_max)})
                                : json::Value(json::Array{json::Value(0), json::Value(1)});
  // The constant is one day in microseconds.
  const dates::DateTime end_date = dates::DateTime::from_microseconds(latest->to_microseconds() + 86'400'000'000LL);

  std::string folder_name;
  {
    // The final component of the folder path ("" for the root).
    std::string_view f = probe.input_folder;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // A missing slash is clamped to the end of the text, and stepping one past it ends the loop.
    // Empty parts and "." are skipped, so "/a/b/" and "/a/b/." both give "b", and a path without a
    // real part leaves the name empty.
    while (i <= f.size()) {
      const std::size_t j = std::min(f.find('/', i), f.size());
      const std::string_view part = f.substr(i, j - i);
      if (!part.empty() && part != ".") parts.push_back(part);
      i = j + 1;
    }
    if (!parts.empty()) folder_name = parts.back();
  }

  Plan plan;
  // A reference into the plan, so what is set here is what the report reads at the end.
  json::Object& p = plan.params;
  p.set("project_name", "auto_" + folder_name);
  p.set("n_bands", n_bands);
  p.set("data_scale", scaling.data_scale);
  // Dates a run gives undated frames are no range the user gave: such a run is given none.
  p.set("global_start_date", probe.dated ? json::Value(date_text(*earliest)) : json::Value());
  p.set("global_end_date", probe.dated ? json::Value(date_text(end_date)) : json::Value());
  p.set("input_valid_range", valid_range);
  p.set("input_p99_removal", false);
  p.set("dataset_mode", "standard");
  p.set("epochs", 30);
  p.set("lr", 0.001);
  p.set("lr_hash", 0.005);
  p.set("cords_norm_mode", 3);
  p.set("mode", "native_wgpu");
  p.set("train_dtype", "auto");
  p.set("train_loss_type", "MSE");
  p.set("xy_hash_size", xy_hash);
  p.set("xy_base_resolution", kXyBaseRes);
  p.set("xy_n_levels", xy_grid.levels);
  p.set("xy_per_level_scale", xy_grid.scale);
  p.set("xy_features_per_level", kXyFeatures);
  p.set("t_hash_size", t_hash);
  p.set("t_base_resolution", t_base);
  p.set("t_n_levels", t_levels);
  p.set("t_per_level_scale", t_scale);
  p.set("t_features_per_level", t_f);
  p.set("spatial_scale", spatial_scale);
  p.set("decoder_hidden", kDecoderHidden);
  p.set("n_hidden_layers", kDecoderLayers);
  p.set("disable_temporal", disable_temporal);
  p.set("block_size", json::Array{json::Value(bh), json::Value(bw)});
  p.set("enable_deformation", false);
  p.set("early_stop", true);
  p.set("early_stop_patience", 8);
  p.set("early_stop_min_delta_rel", 0.005);
  p.set("early_stop_warmup_epochs", 15);
  p.set("early_stop_ema_alpha", 0.3);
  p.set("importance_sampling", true);
  p.set("imp_alpha", 0.5);
  p.set("imp_warmup_frac", 0.4);
  p.set("imp_refresh_epochs", 3);
  p.set("tiled_enabled", tiled_enabled);
  // Holds -1 for an axis that is not tiled; tiled_enabled is true when at least one axis has a
  // real size.
  p.set("xy_tile_size", xy.tile);
  p.set("t_tile_size", t.tile);
  p.set("quantization_bit", kQuantizationBit);
  p.set("mask_mode", "dynamic");
  p.set("out_dtype", "float32");
  p.set("bake_preview", true);
  p.set("save_residuals", false);

  const std::int64_t total_values = mul(mul(pixels, n_bands, "value count"), T, "value count");
  double threshold = residual_threshold_for(total_values, 0.005);
  // A base of 0.005 with factor 10000 becomes 50. Rounding to ten decimals removes the noise of
  // the multiplication, and a factor of 1.0 leaves the value untouched.
  if (scaling.threshold_factor != 1.0) threshold = round_decimals(threshold * scaling.threshold_factor, 10);
  // Several bands get a list with the same threshold for each, a single band a plain number.
  if (n_bands > 1)
    p.set("residual_threshold", json::Array(static_cast<std::size_t>(n_bands), json::Value(threshold)));
  else
    p.set("residual_threshold", threshold);

  // Advisory GPU check, decoder included.
  const std::int64_t xy_params =
      count_hash_params(kXyBaseRes, xy_grid.scale, xy_grid.levels, xy_hash, kXyFeatures, 2);
  const std::int64_t t_params =
      disable_temporal ? 0 : count_hash_params(t_base, t_scale, t_levels, t_hash, t_f, 3);
  const std::int64_t total_params = add(xy_params, t_params, "parameter count");
  // The decoder reads the features of all levels side by side: 4 features on 12 spatial levels are
  // 48 inputs, and 4 on 8 temporal levels add 32.
  const std::int64_t input_dim = add(mul(kXyFeatures, xy_grid.levels, "decoder inputs"),
                                     disable_temporal ? 0 : mul(t_f, t_levels, "decoder inputs"), "decoder inputs");
  // One query predicts a whole block, so there is an output for each band of each pixel in it.
  const std::int64_t output_dim = mul(n_bands, block_pixels, "decoder outputs");
  const std::int64_t adv_total =
      add(total_params, decoder_params(kDecoderHidden, kDecoderLayers, input_dim, output_dim), "parameter count");
  const double adv_mem = estimate_gpu_mem_gb(adv_total, block_pixels, n_bands);
  // The parameters are already set at this point and stay as they are; an excess is only recorded
  // for the report.
  if (adv_mem > mem_budget) {
    json::Object entry;
    entry.set("rule", "WARN");
    entry.set("msg", "estimated GPU need " + text::python_fixed(adv_mem, 1) + " GB > budget " +
                         text::python_fixed(mem_budget, 1) +
                         " GB. Params kept as-is (size-driven). If training OOMs, lower tile_size or xy_hash_size.");
    plan.downgrades.emplace_back(std::move(entry));
  }

  // Estimates of the hash grids alone.
  const double est_mem = estimate_gpu_mem_gb(total_params, block_pixels, n_bands);
  // At 8 bits a parameter takes one byte, so 10485760 parameters make 10 MB.
  const double file_mb = static_cast<double>(total_params) * (kQuantizationBit / 8.0) / 1048576.0;
  // Counts one query per block and frame, rounded down. The lower limit of 1 keeps the divisor
  // from being zero.
  const std::int64_t queries_total =
      floor_div(mul(pixels, T, "query count"), std::max<std::int64_t>(1, block_pixels));
  // Speed falls with size to the power 0.4: ten times the reference parameters run about 2.5 times
  // slower. The lower limit of 1 avoids dividing by zero for an empty grid.
  const double qps =
      kBaseQps * std::pow(kReferenceParams / static_cast<double>(std::max<std::int64_t>(1, total_params)), 0.4);
  // Seconds become minutes, and a short run still counts as one minute.
  const double wall_min = py_max(1.0, static_cast<double>(queries_total) / py_max(1.0, qps) / 60.0);
  json::Object& e = plan.estimated;
  e.set("total_params", total_params);
  e.set("total_params_M", static_cast<double>(total_params) / 1000000.0);
  e.set("gpu_mem_gb", est_mem);
  e.set("gpu_mem_budget_gb", mem_budget);
  e.set("gpu_mem_total_gb", gpu_mem);
  e.set("file_mb", file_mb);
  e.set("wall_min", wall_min);

  plan.feasible = true;
  // Comes last because the report is made from the finished parameters, estimates and warnings.
  plan.report = build_report(probe, plan.params, plan.estimated, plan.downgrades, plan.feasible);
  return plan;
}

}  // namespace quorlib::planning
