/*
 * Turns requested pixel rows and columns into model inputs, and the model's raw output back into
 * pixel values. Selections and feather weights decide which requested pixels a chunk serves and
 * how strongly. Coordinates are then built with one input row per pixel, and unpacking expects the
 * output rows in that same order, requested rows outside and columns inside. A block grid may pack
 * several pixels into one output row, in which case the pixels of a block share their coordinates
 * and differ only by their slot. Large grids are split by rows over the thread pool.
 */
#include <algorithm>
#include <functional>
#include <cmath>
#include <numbers>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "field/model_config.hpp"
#include "mosaic/mosaic.hpp"

namespace quorlib::mosaic {
namespace {

std::string named(std::string_view who, const std::string& what) { return std::string(who) + ": " + what; }

float clip01(float v) noexcept { return std::clamp(v, 0.0f, 1.0f); }

// Negative indices have to go before the block arithmetic: integer division truncates toward zero,
// so -1 / 4 would land in block 0, and -1 % 4 is -1, a slot before the buffer.
void check_indices(std::span<const std::int64_t> v, const char* what) {
  for (const std::int64_t i : v)
    if (i < 0) throw ValueError(std::string(what) + " hold a negative index " + std::to_string(i));
}

// Runs fn(first_row, last_row) over row blocks, on the thread pool when the grid is large.
void by_rows(std::size_t rows, std::size_t cols, const std::function<void(std::size_t, std::size_t)>& fn) {
  constexpr std::size_t kPointsPerJob = 1 << 15;
  // Rows per job, at least one even for very wide grids, with a guard against zero columns. For
  // 1000 columns this gives 32 rows, so 100 rows make 4 jobs, the last one holding rows 96 to 99.
  const std::size_t per = std::max<std::size_t>(1, kPointsPerJob / std::max<std::size_t>(cols, 1));
  const std::size_t jobs = (rows + per - 1) / per;
  // With no rows at all, fn still runs once with the empty range (0, 0), on the calling thread.
  if (jobs <= 1) {
    fn(0, rows);
    return;
  }
  // Calls of fn can overlap in time, so each may write only what belongs to its own rows.
  threads::parallel_for(static_cast<int>(jobs), 0, [&](int job, int) {
    const std::size_t lo = static_cast<std::size_t>(job) * per;
    fn(lo, std::min(rows, lo + per));
  });
}

}  // namespace

void for_row_blocks(std::size_t rows, std::size_t cols, const std::function<void(std::size_t, std::size_t)>& fn) {
  by_rows(rows, cols, fn);
}

namespace {

std::size_t points_of(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols) {
  return static_cast<std::size_t>(
      checked_size({static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(cols.size())}, "grid"));
}

}  // namespace

// Widens the core by the halo on both sides and cuts it at the extent: [0, 64) with halo 8 in an
// extent of 100 becomes [0, 72).
Span extended_span(Span core, std::int64_t halo, std::int64_t extent) noexcept {
  return {std::max<std::int64_t>(core.lo - halo, 0), std::min(core.hi + halo, extent)};
}

// `at` records where an index stands in the request, `local` its distance from `origin`. Request
// {5, 12, 14} with span [10, 20) and origin 8 gives at {1, 2} and local {4, 6}. Positions come out
// ascending and without repeats, which the threaded compositor loops need; an index requested
// twice gets two entries.
Selection select(std::span<const std::int64_t> request, Span span, std::int64_t origin) {
  Selection s;
  for (std::size_t i = 0; i < request.size(); ++i)
    if (span.contains(request[i])) {
      s.at.push_back(i);
      s.local.push_back(request[i] - origin);
    }
  return s;
}

// One weight per selected entry, in selection order, as accumulate takes them. `request` must be
// the list the selection was made from, since `sel.at` points back into it.
std::vector<float> feather(std::span<const std::int64_t> request, const Selection& sel, Span core, Span ext) {
  std::vector<float> w(sel.size());
  for (std::size_t k = 0; k < sel.size(); ++k)
    w[k] = static_cast<float>(dataset::feather_weight(request[sel.at[k]], core.lo, core.hi, ext.lo, ext.hi));
  return w;
}

BlockGrid BlockGrid::checked(std::int64_t height, std::int64_t width, std::int64_t block_h, std::int64_t block_w,
                             std::string_view who) {
  if (height < 1 || width < 1)
    throw ValueError(named(who, "chunk grid " + std::to_string(height) + " x " + std::to_string(width) +
                                    " is not a positive size"));
  if (block_h < 1 || block_w < 1 || block_h > 4096 || block_w > 4096)
    throw ValueError(named(who, "block size [" + std::to_string(block_h) + ", " + std::to_string(block_w) +
                                    "] is not a pair of positive sizes"));
  // An overflowing product comes back empty and is refused like one above 2^31 cells.
  const auto cells = checked_product({height, width});
  if (!cells || *cells > (std::int64_t{1} << 31))
    throw ValueError(named(who, "chunk grid " + std::to_string(height) + " x " + std::to_string(width) +
                                    " is too large"));
  return {height, width, block_h, block_w};
}

// Fills `out` with (x, y, t) for each pixel, where x and y are the centre of its block as a
// fraction of the block grid. Column 9 with blocks 4 wide and 5 block columns lies in block 2, so
// x = 2.5 / 5 = 0.5.
void pixel_grid_coords(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols, const BlockGrid& g,
                       float t, std::span<float> out) {
  check_indices(rows, "rows");
  check_indices(cols, "cols");
  const std::size_t n = points_of(rows, cols);
  if (out.size() != 3 * n) throw ValueError("coordinate buffer has the wrong size");
  const auto gh = static_cast<float>(g.grid_rows()), gw = static_cast<float>(g.grid_cols());
  // The x values are the same in every row, so they are computed once and only read by the row
  // jobs.
  std::vector<float> xs(cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j)
    xs[j] = clip01((static_cast<float>(cols[j] / g.block_w) + 0.5f) / gw);
  by_rows(rows.size(), cols.size(), [&](std::size_t lo, std::size_t hi) {
    // Each job works out its own start, because jobs may run in any order.
    float* o = out.data() + lo * cols.size() * 3;
    for (std::size_t i = lo; i < hi; ++i) {
      const float y = clip01((static_cast<float>(rows[i] / g.block_h) + 0.5f) / gh);
      for (const float x : xs) {
        *o++ = x;
        *o++ = y;
        *o++ = t;
      }
    }
  });
}

// Returns one row per pixel, the spatial coordinates followed by t. System 3 uses the position
// within the chunk, system 2 offset and scaled map coordinates, and the others a point on the unit
// sphere.
std::vector<float> tensor_inputs(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                 const BlockGrid& g, bool norm_mode_is_pixel, std::int64_t system,
                                 const GeoParams& geo, float t) {
  check_indices(rows, "rows");
  check_indices(cols, "cols");
  const std::size_t n = points_of(rows, cols);
  // This case ignores `system` and yields three columns per pixel.
  if (g.packed() && norm_mode_is_pixel) {
    std::vector<float> out(3 * n);
    pixel_grid_coords(rows, cols, g, t, out);
    return out;
  }
  const int dims = field::encoder_spatial_dims(static_cast<double>(system));
  if (system != 3 && !geo.transform) throw RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  if (system == 2 && !geo.planar) throw RuntimeError("local_planar_params are required for norm_mode=2");
  // One extra column holds t. The dimension count must agree with the branch taken below, which
  // writes two coordinates for systems 2 and 3 and three for the rest.
  const std::size_t width = static_cast<std::size_t>(dims) + 1;
  std::vector<float> out(n * width);
  float* o = out.data();
  for (const std::int64_t r0 : rows)
    for (const std::int64_t c0 : cols) {
      // Block indices stand in for pixel indices when the chunk is packed.
      const auto r = static_cast<float>(g.packed() ? r0 / g.block_h : r0);
      const auto c = static_cast<float>(g.packed() ? c0 / g.block_w : c0);
      if (system == 3) {
        o[0] = clip01((c + 0.5f) / static_cast<float>(g.width));
        o[1] = clip01((r + 0.5f) / static_cast<float>(g.height));
      } else {
        const auto& tr = *geo.transform;
        // The half step moves from the cell's edge to its centre: origin 10, step 0.5 and column 3
        // give 10 + 3.5 * 0.5 = 11.75. For a packed grid c and r are block indices, so the steps
        // then count blocks.
        const double x = tr[2] + (static_cast<double>(c) + 0.5) * tr[0];
        const double y = tr[5] + (static_cast<double>(r) + 0.5) * tr[4];
        if (system == 2) {
          const auto& p = *geo.planar;
          // The planar parameters are read as offset and scale, first for x and then for y.
          o[0] = clip01(static_cast<float>((x - p[0]) / p[1]));
          o[1] = clip01(static_cast<float>((y - p[2]) / p[3]));
        } else {
          // x and y are taken as degrees of longitude and latitude. On the sphere, longitudes -180
          // and 180 meet in the same point, so the inputs have no jump there.
          const double lam = x * std::numbers::pi / 180.0, phi = y * std::numbers::pi / 180.0;
          const double X = std::cos(phi) * std::cos(lam), Y = std::cos(phi) * std::sin(lam), Z = std::sin(phi);
          if (system == 1 && geo.xyz) {
            const auto& q = *geo.xyz;
            o[0] = clip01(static_cast<float>((X - q[0]) / q[1]));
            o[1] = clip01(static_cast<float>((Y - q[2]) / q[3]));
            o[2] = clip01(static_cast<float>((Z - q[4]) / q[5]));
          } else {
            // Without local offsets and scales the range -1 to 1 is mapped to 0 to 1, so no
            // clipping is applied.
            o[0] = static_cast<float>((X + 1.0) * 0.5);
            o[1] = static_cast<float>((Y + 1.0) * 0.5);
            o[2] = static_cast<float>((Z + 1.0) * 0.5);
          }
        }
      }
      o[dims] = t;
      o += width;
    }
  return out;
}

// Builds the per-band bounds that unpack_values applies. An empty range leaves both lists empty,
// which means no scaling, though the log flag still counts.
ValueMap value_map(const DataRange& range, std::int64_t bands, bool use_log, std::string_view who) {
  ValueMap m;
  m.use_log = use_log;
  if (bands < 1) throw ValueError(named(who, "band count " + std::to_string(bands) + " is not positive"));
  const auto b = static_cast<std::size_t>(bands);
  auto fill = [&](double lo, double hi) {
    m.lo.push_back(static_cast<float>(lo));
    m.hi.push_back(static_cast<float>(hi));
  };
  if (range.pairs) {
    if (range.pair.empty()) return m;
    for (const auto& p : range.pair)
      if (p.size() < 2) throw ValueError(named(who, "data_range entries must be [min, max] pairs"));
    if (range.pair.size() == b) {
      for (const auto& p : range.pair) fill(p[0], p[1]);
    } else if (range.pair.size() == 1) {
      // A single pair serves all bands.
      for (std::size_t i = 0; i < b; ++i) fill(range.pair[0][0], range.pair[0][1]);
    } else {
      throw ValueError(named(who, "data_range holds " + std::to_string(range.pair.size()) + " pairs for " +
                                      std::to_string(b) + " bands"));
    }
    return m;
  }
  if (range.numbers.empty()) return m;
  // Two plain numbers are one pair shared by all bands; any other nonzero count is refused.
  if (range.numbers.size() != 2)
    throw ValueError(named(who, "data_range must be one [min, max] pair or one pair per band, got " +
                                    std::to_string(range.numbers.size()) + " numbers for " + std::to_string(b) +
                                    " bands"));
  for (std::size_t i = 0; i < b; ++i) fill(range.numbers[0], range.numbers[1]);
  return m;
}

// Picks each pixel's values out of its output row, which holds `bands` values for every pixel slot
// of a block, and maps them to data units.
void unpack_values(std::span<const float> raw, std::int64_t out_dim, std::span<const std::int64_t> rows,
                   std::span<const std::int64_t> cols, const BlockGrid& g, std::int64_t bands, const ValueMap& map,
                   std::span<float> out, std::string_view who) {
  check_indices(rows, "rows");
  check_indices(cols, "cols");
  const std::size_t n = points_of(rows, cols);
  const auto nb = static_cast<std::size_t>(bands);
  if (bands < 1 || out_dim != g.slots() * bands)
    throw ValueError(named(who, "model output has " + std::to_string(out_dim) + " columns, expected " +
                                    std::to_string(g.slots()) + " block pixels x " + std::to_string(bands) +
                                    " bands"));
  const auto d = static_cast<std::size_t>(out_dim);
  if (raw.size() != n * d) throw ValueError(named(who, "model output holds the wrong number of rows"));
  if (out.size() != n * nb) throw ValueError("value buffer has the wrong size");
  if (!map.lo.empty() && map.lo.size() != nb) throw ValueError(named(who, "value map has the wrong band count"));
  std::vector<std::size_t> col_slot(cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) col_slot[j] = static_cast<std::size_t>(cols[j] % g.block_w);
  // Stays empty when the map has no bounds, and the loop below uses that as its sign to skip
  // scaling.
  std::vector<float> span(map.lo.size());
  for (std::size_t b = 0; b < span.size(); ++b) span[b] = map.hi[b] - map.lo[b];
  by_rows(rows.size(), cols.size(), [&](std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo; i < hi; ++i) {
    // Slots run row by row inside a block. Pixel (5, 7) with 4 x 4 blocks and 3 bands has row slot
    // 1 * 4 = 4 and column slot 3, so its values start at (4 + 3) * 3 = 21 in the output row.
    const auto row_slot = static_cast<std::size_t>(rows[i] % g.block_h) * static_cast<std::size_t>(g.block_w);
    std::size_t k = i * cols.size();
    for (std::size_t j = 0; j < cols.size(); ++j, ++k) {
      const float* src = raw.data() + k * d + (row_slot + col_slot[j]) * nb;
      float* dst = out.data() + k * nb;
      for (std::size_t b = 0; b < nb; ++b) {
        float v = src[b];
        if (!span.empty()) v = v * span[b] + map.lo[b];
        // The bounds are in log space, so scaling must come first. With bounds 0 and 2, a raw 0.5
        // becomes 1 and then e - 1, about 1.718.
        if (map.use_log) v = std::expm1(v);
        dst[b] = v;
      }
    }
  }
  });
}

// The planar flag also depends on a transform being present; the xyz flag depends on the system
// alone.
GeoRecords geo_records(std::int64_t system, bool has_transform) noexcept {
  return {system == static_cast<std::int64_t>(CoordSystem::local_planar) && has_transform,
          system == static_cast<std::int64_t>(CoordSystem::local_xyz)};
}

std::vector<Span> input_batches(std::int64_t n, std::int64_t batch) {
  if (batch < 1) throw ValueError("a batch holds at least one row");
  std::vector<Span> out;
  // The last batch takes what is left: 10 rows in batches of 4 give [0, 4), [4, 8) and [8, 10). No
  // rows give no batches.
  for (std::int64_t lo = 0; lo < n; lo += batch) out.push_back({lo, std::min(lo + batch, n)});
  return out;
}

}  // namespace quorlib::mosaic
