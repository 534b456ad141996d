// Compiled without floating-point contraction (see CMakeLists.txt): the
// normalisation, the log re-normalisation and the coordinate cache are fixed
// float32 sequences.
#include "encoder/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "common/checked.hpp"
#include "common/text.hpp"
#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "json/json.hpp"
#include "values/observation.hpp"

namespace quorlib::encoder {

namespace {

std::string block_text(std::int64_t block_h, std::int64_t block_w) {
  return "block_size (" + std::to_string(block_h) + ", " + std::to_string(block_w) + ")";
}

// The separator is added once the text is longer than its opening bracket, so {2, 3} gives "(2,
// 3)" and an empty list "()".
std::string shape_text(std::initializer_list<std::int64_t> dims) {
  std::string out = "(";
  for (const std::int64_t d : dims) out += (out.size() > 1 ? ", " : "") + std::to_string(d);
  return out + ")";
}

// Names the layout in the size errors, for example "block_size (2, 2) on a (3, 5, 5, 1) cube
// (padded to (3, 6, 6, 1))".
std::string layout_text(const CubeDims& d, const BlockGrid& g) {
  return block_text(g.block_h, g.block_w) + " on a " + shape_text({d.frames, d.height, d.width, d.bands}) +
         " cube (padded to " + shape_text({d.frames, g.padded_h, g.padded_w, d.bands}) + ")";
}

// A count of the layout, or a ValueError saying that it overflows.
std::int64_t counted(std::optional<std::int64_t> v, const CubeDims& d, const BlockGrid& g) {
  if (!v) throw ValueError(layout_text(d, g) + " gives sizes too large to count");
  return *v;
}

}  // namespace

// Covers the raster with whole blocks, so the last block row and column may reach past its edge: 5
// x 7 with blocks of 2 x 4 gives a 3 x 2 grid, padded to 6 x 8. A side of 0 gives a grid side of
// 0.
BlockGrid block_grid(std::int64_t height, std::int64_t width, std::int64_t block_h, std::int64_t block_w) {
  if (block_h < 1 || block_w < 1) throw ValueError("block_size entries must be at least 1");
  if (height < 0 || width < 0) throw ValueError("raster sides must not be negative");
  BlockGrid g;
  g.block_h = block_h;
  g.block_w = block_w;
  // Rounds up by testing the remainder; adding block_h - 1 to the height first could overflow for
  // a very large block.
  g.grid_h = height / block_h + (height % block_h != 0 ? 1 : 0);
  g.grid_w = width / block_w + (width % block_w != 0 ? 1 : 0);
  // The rounded-up side can pass the int64 limit although the height or width itself fits, so both
  // products are checked.
  const auto padded_h = checked_mul(g.grid_h, block_h), padded_w = checked_mul(g.grid_w, block_w);
  if (!padded_h || !padded_w)
    throw ValueError(block_text(block_h, block_w) + " pads a " + std::to_string(height) + "x" + std::to_string(width) +
                     " raster to sides too large to count");
  g.padded_h = *padded_h;
  g.padded_w = *padded_w;
  return g;
}

// Adds up the buffers of one branch, each product and sum checked for overflow. For 2 frames of 3
// x 3 with 1 band, 2 x 2 blocks and 4-byte values, the padded cube takes 128 bytes, the row flags
// 8, the two per-pixel arrays 18 each and the coordinates 32, 204 in total. Streaming counts one
// padded frame and the coordinates: 64 + 32 = 96.
std::int64_t prep_bytes(const CubeDims& d, const BlockGrid& g, std::size_t value_bytes, PrepBranch branch) {
  const auto vb = static_cast<std::int64_t>(value_bytes);
  // Called for its overflow check alone; the count is dropped.
  counted(checked_product({g.block_h, g.block_w, d.bands}), d, g);  // one row of the training matrix
  const std::int64_t cells = counted(checked_mul(g.grid_h, g.grid_w), d, g);
  const std::int64_t padded_frame = counted(checked_product({g.padded_h, g.padded_w, d.bands}), d, g);
  const std::int64_t padded_cube = counted(checked_mul(d.frames, padded_frame), d, g);
  const std::int64_t rows = counted(checked_mul(d.frames, cells), d, g);
  // Two floats for each grid cell, the layout fill_coordinate_cache writes.
  const std::int64_t coordinates = counted(checked_mul(cells, 2 * sizeof(float)), d, g);
  if (branch == PrepBranch::streaming)
    return counted(checked_add(counted(checked_mul(padded_frame, vb), d, g), coordinates), d, g);
  const std::int64_t pixels = counted(checked_product({d.frames, d.height, d.width}), d, g);
  std::int64_t total = counted(checked_mul(padded_cube, vb), d, g);
  // Rows and pixels are added without a factor because their flags take one byte each.
  for (const std::int64_t part : {rows, pixels, pixels, coordinates}) total = counted(checked_add(total, part), d, g);
  return total;
}

// Extra entries are accepted, but they must be finite too, since the whole span is tested and not
// just the first `frames` entries.
void check_frame_times(std::span<const double> t_norms, std::int64_t frames) {
  for (const double t : t_norms)
    if (!std::isfinite(t)) throw ValueError("t_norms must hold finite numbers");
  if (static_cast<std::int64_t>(t_norms.size()) < frames)
    throw ValueError("t_norms has " + std::to_string(t_norms.size()) + " entries for " + std::to_string(frames) +
                     " frames");
}

std::string zarr_volume_line(const CubeDims& dims, raster::ValueType type) {
  // The factors are widened to double before multiplying, so a huge cube cannot overflow an
  // integer here. A GB is 1e9 bytes: 100 frames of 1000 x 1000 with 1 band at 4 bytes print as
  // ~0.4 GB.
  const double gb = static_cast<double>(dims.frames) * static_cast<double>(dims.height) *
                    static_cast<double>(dims.width) * static_cast<double>(dims.bands) *
                    static_cast<double>(raster::value_type_size(type)) / 1e9;
  return "  Loading full volume into RAM: (" + std::to_string(dims.frames) + ", " + std::to_string(dims.height) +
         ", " + std::to_string(dims.width) + ", " + std::to_string(dims.bands) + ") " +
         std::string(raster::value_type_name(type)) + " ~" + text::python_fixed(gb, 1) +
         " GB, normalised to [0, 1] by valid_range";
}

std::string streaming_source_line(const CubeDims& dims) {
  return "  Streaming source: " + std::to_string(dims.frames) + " timesteps, " + std::to_string(dims.height) + " x " +
         std::to_string(dims.width) + " grid, " + std::to_string(dims.bands) + " channel(s)";
}

// Sizes that cannot be counted already fail inside prep_bytes, so the budget is compared with a
// true byte count.
void check_prep_size(const CubeDims& dims, const BlockGrid& grid, std::size_t value_bytes, PrepBranch branch,
                     std::int64_t budget) {
  const std::int64_t bytes = prep_bytes(dims, grid, value_bytes, branch);
  require_within_budget(bytes, (branch == PrepBranch::streaming ? "streaming preparation of " : "preparing ") +
                                   layout_text(dims, grid),
                        budget);
}

// The limit is tested after rounding to float32, the type the logarithm is taken in: a minimum of
// -0.9999999999 rounds to -1 and is refused. Writing the test as !(lo > -1) refuses NaN as well.
std::pair<float, float> log_valid_range(double vmin, double vmax) {
  const float lo = static_cast<float>(vmin), hi = static_cast<float>(vmax);
  if (!(lo > -1.0f))
    throw ValueError("use_log requires a valid range minimum above -1 (log1p is not finite at -1 and below), not " +
                     json::format_float(vmin));
  return {std::log1p(lo), std::log1p(hi)};
}

// The log bounds are computed for the exception they may throw and then dropped. Without a
// prenormalised range there is nothing to test here, and values of -1 or below become gaps in
// first_pass.
void check_value_prep_options(const ValuePrepOptions& options) {
  if (options.use_log && options.prenormalised_range)
    static_cast<void>(log_valid_range(options.prenormalised_range->first, options.prenormalised_range->second));
}

// One worker for each full million rows, limited by the configured count: 2,500,000 rows with 8
// configured give 2. Small inputs, and a configured count of 0 or less, give 1.
int prep_worker_count(std::int64_t rows, int configured) noexcept {
  const std::int64_t by_size = std::max<std::int64_t>(1, rows / 1'000'000);
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(configured, by_size)));
}

// The span is computed in double and rounded to float32 once, like the divisor of the
// normalisation it has to undo. The logs are taken of the rounded bounds, because the values go
// through float32 as well.
LogRenormaliser::LogRenormaliser(double vmin, double vmax) noexcept
    : span_(static_cast<float>(vmax - vmin + kRangeEpsilon)),
      vmin_(static_cast<float>(vmin)),
      log_min_(std::log1p(static_cast<float>(vmin))),
      log_max_(std::log1p(static_cast<float>(vmax))) {
  // The difference is taken in float32, and only the epsilon is added in double. Doing both in one
  // type could change the last bit of the divisor.
  const float diff = log_max_ - log_min_;
  log_span_ = static_cast<float>(static_cast<double>(diff) + kRangeEpsilon);
}

// Goes back to physical units, takes log1p, then normalises by the log range. With a range of 0 to
// 99 and the epsilon left aside, 0.5 becomes 49.5, its log1p about 3.922, and the result 3.922 /
// 4.605, about 0.852. NaN stays NaN.
float LogRenormaliser::operator()(float v) const noexcept {
  float x = v * span_;
  x = x + vmin_;
  x = std::log1p(x);
  x = x - log_min_;
  return x / log_span_;
}

namespace {

// Element access for the preparation. Statistics and normalisation work in
// `Work`: a value's own type, or float for float16 values, which are widened
// exactly, so that neither v - min nor a band's range can overflow (a band
// spanning +/-40000 has a range float16 cannot hold); only the normalised
// value is rounded back to float16.
template <class T>
struct Elem {
  using Work = T;
  static Work load(T v) noexcept { return v; }
  static T store(Work w) noexcept { return w; }
  static bool finite(T v) noexcept { return std::isfinite(v); }
  static T zero() noexcept { return T(0); }
  static T nan() noexcept { return std::numeric_limits<T>::quiet_NaN(); }
  static Work epsilon() noexcept { return static_cast<Work>(kRangeEpsilon); }
  static T log1p(T v) noexcept { return std::log1p(v); }
};

template <>
struct Elem<Half> {
  using Work = float;
  static Work load(Half v) noexcept { return to_float(v); }
  static Half store(Work w) noexcept { return to_half(w); }
  static bool finite(Half v) noexcept { return is_finite(v); }
  static Half zero() noexcept { return Half{0}; }
  static Half nan() noexcept { return to_half(std::numeric_limits<float>::quiet_NaN()); }
  // 1e-6 as float16 holds it: the range's epsilon in the values' type.
  static Work epsilon() noexcept { return to_float(to_half(kRangeEpsilon)); }
  // The log is rounded to float16 at once because it is stored in the row. The statistics are
  // taken from that rounded value, which is also what normalise_slice loads later.
  static Half log1p(Half v) noexcept { return to_half(std::log1p(to_float(v))); }
};

// What first_pass finds in one slice of pixels. Each slice fills its own object, so the threads
// share no counters, and prepare_typed merges them when the pass is over.
template <class T>
struct SliceStats {
  std::vector<typename Elem<T>::Work> min, max;
  std::vector<std::uint8_t> finite_seen;  // per band: a finite value at a valid pixel
  // A pixel without a finite band adds 1 to nonfinite_pixels and nothing to the other two. With
  // three bands, a pixel (NaN, 1, 2) adds 1 to nonfinite_values and 2 to observed_values.
  std::int64_t nonfinite_pixels = 0, nonfinite_values = 0, observed_values = 0;
};

// First of two passes over the values, in place. It settles each pixel's validity flag, zeroes
// nodata pixels, applies the log, turns non-finite bands into NaN and collects each band's range.
// Normalising has to wait for normalise_slice, because the divisor depends on the ranges of all
// slices together.
template <class T>
void first_pass(std::span<T> values, std::int64_t bands, std::span<const std::uint8_t> nodata,
                std::span<std::uint8_t> valid, const ValuePrepOptions& opt, const LogRenormaliser* renorm,
                threads::RowSlice slice, SliceStats<T>& slice_stats) {
  using E = Elem<T>;
  // Values with a prenormalised range are not rescaled by their own minimum and maximum, so these
  // are not collected.
  const bool stats = !opt.prenormalised_range.has_value();
  const auto C = static_cast<std::size_t>(bands);
  // Starting from opposite infinities lets the first finite value set both bounds. A band that
  // meets none keeps the infinities, by which prepare_typed recognises it.
  slice_stats.min.assign(C, std::numeric_limits<typename E::Work>::infinity());
  slice_stats.max.assign(C, -std::numeric_limits<typename E::Work>::infinity());
  slice_stats.finite_seen.assign(C, 0);
  auto* mn = slice_stats.min.data();
  auto* mx = slice_stats.max.data();
  auto* seen = slice_stats.finite_seen.data();
  // Zeroes the pixel. Under force_zero_training these zeros are training values: the pixel is
  // valid, its bands count as seen, and 0 enters their ranges, so a band of 5 to 9 gets the range
  // 0 to 9. Otherwise the pixel is invalid and normalise_slice leaves its zeros alone. Neither
  // case adds to observed_values.
  const auto as_nodata = [&](T* row, std::int64_t i) {
    std::fill(row, row + C, E::zero());
    valid[static_cast<std::size_t>(i)] = opt.force_zero_training ? 1 : 0;
    if (opt.force_zero_training) {
      for (std::size_t c = 0; c < C; ++c) seen[c] = 1;
      if (stats)
        for (std::size_t c = 0; c < C; ++c) {
          mn[c] = std::min<typename E::Work>(mn[c], 0);
          mx[c] = std::max<typename E::Work>(mx[c], 0);
        }
    }
  };
  for (std::int64_t i = slice.first; i < slice.second; ++i) {
    T* row = values.data() + static_cast<std::size_t>(i) * C;
    // Declared nodata is handled before the values are looked at, so whatever the pixel holds is
    // overwritten and enters none of the counters.
    if (!nodata.empty() && nodata[static_cast<std::size_t>(i)] != 0) {
      as_nodata(row, i);
      continue;
    }
    valid[static_cast<std::size_t>(i)] = 1;
    // The log comes before the finiteness test on purpose: log1p gives -infinity at -1 and NaN
    // below it, and such results must be counted as gaps. Values that arrive normalised go through
    // the renormaliser, which restores physical units first; others take the log directly.
    if (opt.use_log) {
      if (renorm)
        for (std::size_t c = 0; c < C; ++c) row[c] = raster::narrow<T>((*renorm)(static_cast<float>(E::load(row[c]))));
      else
        for (std::size_t c = 0; c < C; ++c) row[c] = E::log1p(row[c]);
    }
    std::size_t bad = 0;
    for (std::size_t c = 0; c < C; ++c) bad += E::finite(row[c]) ? 0 : 1;
    slice_stats.observed_values += static_cast<std::int64_t>(C - bad);
    // With a single band, one non-finite value empties its pixel, so nonfinite_values stays 0 for
    // such cubes.
    if (bad == C) {
      // No finite band: the pixel holds nothing to train on and is nodata.
      ++slice_stats.nonfinite_pixels;
      as_nodata(row, i);
      continue;
    }
    // Some bands are gaps: they stay NaN and out of the statistics.
    slice_stats.nonfinite_values += static_cast<std::int64_t>(bad);
    for (std::size_t c = 0; c < C; ++c) {
      // Infinities are rewritten as NaN too, so a gap has one form from here on and stays NaN
      // through the subtraction and division of the second pass.
      if (!E::finite(row[c])) {
        row[c] = E::nan();
        continue;
      }
      seen[c] = 1;
      if (stats) {
        const auto v = E::load(row[c]);
        if (v < mn[c]) mn[c] = v;
        if (v > mx[c]) mx[c] = v;
      }
    }
  }
}

// Second pass: each band has its minimum subtracted and is divided by its range plus epsilon. In a
// band of 10 to 20, 15 becomes about 0.5. Invalid pixels are skipped, which keeps the zeros
// first_pass wrote; normalising them would give values outside [0, 1] for bands whose range
// excludes 0.
template <class T>
void normalise_slice(std::span<T> values, std::int64_t bands, std::span<const std::uint8_t> valid,
                     std::span<const typename Elem<T>::Work> mn, std::span<const typename Elem<T>::Work> den,
                     threads::RowSlice slice) {
  using E = Elem<T>;
  const auto C = static_cast<std::size_t>(bands);
  // With one band the pixel index is also the value index, so the same arithmetic runs without the
  // inner band loop.
  if (C == 1) {
    const auto m = mn[0], d = den[0];
    T* v = values.data();
    for (std::int64_t i = slice.first; i < slice.second; ++i)
      if (valid[static_cast<std::size_t>(i)]) v[i] = E::store((E::load(v[i]) - m) / d);
    return;
  }
  for (std::int64_t i = slice.first; i < slice.second; ++i) {
    if (!valid[static_cast<std::size_t>(i)]) continue;
    T* row = values.data() + static_cast<std::size_t>(i) * C;
    for (std::size_t c = 0; c < C; ++c) row[c] = E::store((E::load(row[c]) - mn[c]) / den[c]);
  }
}

// Runs first_pass over slices of pixels, merges what they found and, unless the range was given,
// runs normalise_slice with the merged ranges. The size and option checks come first, so a
// mismatch throws before a value has been changed.
template <class T>
ValuePrepResult prepare_typed(std::span<T> values, const CubeDims& dims, std::span<const std::uint8_t> nodata,
                              std::span<std::uint8_t> valid, const ValuePrepOptions& opt) {
  using E = Elem<T>;
  using W = typename E::Work;
  check_value_prep_options(opt);
  const std::int64_t n = dims.pixels();
  if (static_cast<std::int64_t>(values.size()) != dims.values()) throw ValueError("values do not match the cube shape");
  if (static_cast<std::int64_t>(valid.size()) != n) throw ValueError("validity flags do not match the cube shape");
  if (!nodata.empty() && static_cast<std::int64_t>(nodata.size()) != n)
    throw ValueError("nodata flags do not match the cube shape");

  // Needed only when the values are already normalised and the log is wanted. With a prenormalised
  // range and no log, first_pass handles just nodata and gaps.
  std::optional<LogRenormaliser> renorm;
  if (opt.prenormalised_range && opt.use_log)
    renorm.emplace(opt.prenormalised_range->first, opt.prenormalised_range->second);

  // The slices are computed once and serve both passes; partial has one entry for each of them.
  const auto slices = threads::even_slices(n, opt.workers);
  const int n_slices = static_cast<int>(slices.size());
  std::vector<SliceStats<T>> partial(slices.size());
  threads::parallel_for(n_slices, opt.workers, [&](int k, int) {
    first_pass(values, dims.bands, nodata, valid, opt, renorm ? &*renorm : nullptr, slices[static_cast<std::size_t>(k)],
               partial[static_cast<std::size_t>(k)]);
  });

  ValuePrepResult result;
  const auto C = static_cast<std::size_t>(dims.bands);
  std::vector<std::uint8_t> seen(C, 0);
  for (const auto& p : partial) {
    result.nonfinite_pixels += p.nonfinite_pixels;
    result.nonfinite_values += p.nonfinite_values;
    result.observed_values += p.observed_values;
    for (std::size_t c = 0; c < C && c < p.finite_seen.size(); ++c) seen[c] |= p.finite_seen[c];
  }
  // A band is empty when no slice saw a finite value in it. Under force_zero_training one nodata
  // pixel is enough to count every band as seen.
  for (std::size_t c = 0; c < C; ++c)
    if (!seen[c]) result.empty_bands.push_back(static_cast<std::int64_t>(c));
  // The values are final after the first pass here. Each band reports the given range as float32
  // holds it, in log units if the log was applied: 0 to 99 is reported as 0 and about 4.605.
  if (opt.prenormalised_range) {
    float lo = static_cast<float>(opt.prenormalised_range->first);
    float hi = static_cast<float>(opt.prenormalised_range->second);
    if (renorm) {
      lo = renorm->log_min();
      hi = renorm->log_max();
    }
    result.channel_ranges.assign(C, {static_cast<double>(lo), static_cast<double>(hi)});
    return result;
  }

  // Minimum and maximum merge to the same result however the pixels were sliced, so the ranges do
  // not depend on the number of workers.
  std::vector<W> mn(C, std::numeric_limits<W>::infinity()), mx(C, -std::numeric_limits<W>::infinity()), den(C);
  for (const auto& p : partial)
    for (std::size_t c = 0; c < C; ++c) {
      mn[c] = std::min(mn[c], p.min[c]);
      mx[c] = std::max(mx[c], p.max[c]);
    }
  for (std::size_t c = 0; c < C; ++c) {
    if (!std::isfinite(mn[c]) || !std::isfinite(mx[c])) {  // no valid value: the range [0, 1]
      mn[c] = 0;
      mx[c] = 1;
    }
    // A constant band has a range of 0; the epsilon keeps the divisor above 0, so its values
    // become 0 where 0 / 0 would give NaN. The reported range leaves the epsilon out.
    den[c] = (mx[c] - mn[c]) + E::epsilon();
    result.channel_ranges.push_back({static_cast<double>(mn[c]), static_cast<double>(mx[c])});
  }
  threads::parallel_for(n_slices, opt.workers, [&](int k, int) {
    normalise_slice(values, dims.bands, valid, std::span<const W>(mn), std::span<const W>(den),
                    slices[static_cast<std::size_t>(k)]);
  });
  return result;
}

// Turns the cube into a matrix with one row per block, ordered by frame, block row and block
// column; inside a row the pixels run line by line with their bands together. Places beyond the
// raster are filled with zeros. One 3 x 3 frame holding 1 to 9, cut into 2 x 2 blocks, gives the
// rows (1 2 4 5), (3 0 6 0), (7 8 0 0) and (9 0 0 0).
template <class In, class Out>
void pack_typed(std::span<const In> in, const CubeDims& d, const BlockGrid& g, std::span<const std::uint8_t> valid,
                std::span<Out> out, std::span<std::uint8_t> row_mask, int workers) {
  const std::int64_t C = d.bands;
  const auto checked_row_w = checked_product({g.block_h, g.block_w, C});
  const auto checked_block_rows = checked_mul(d.frames, g.grid_h);  // (t, by) pairs
  if (!checked_row_w || !checked_block_rows) throw ValueError("block packing sizes overflow");
  const std::int64_t row_w = *checked_row_w, block_rows = *checked_block_rows;
  const auto out_size = checked_product({block_rows, g.grid_w, row_w});
  if (!out_size || static_cast<std::int64_t>(out.size()) != *out_size ||
      static_cast<std::int64_t>(row_mask.size()) != block_rows * g.grid_w ||
      static_cast<std::int64_t>(in.size()) != d.values() || static_cast<std::int64_t>(valid.size()) != d.pixels())
    throw ValueError("block packing buffers do not match the cube shape");
  // Work is divided by whole block rows, so two threads do not write to the same matrix row or
  // mask byte.
  const auto slices = threads::even_slices(block_rows, workers);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    const threads::RowSlice s = slices[static_cast<std::size_t>(k)];
    // A double is narrowed straight to the output type: going through float first would round it
    // twice on the way to float16. The remaining pairs of different types go through float, except
    // where the output is double.
    const auto convert = [](In v) -> Out {
      if constexpr (std::is_same_v<In, Out>)
        return v;
      else if constexpr (std::is_same_v<In, double>)
        return raster::narrow<Out>(v);
      else if constexpr (std::is_same_v<Out, double>)
        return raster::load_double(v);
      else
        return raster::narrow<Out>(raster::load_float(v));
    };
    const std::int64_t full_w = d.width / g.block_w;  // block columns without padding
    for (std::int64_t tb = s.first; tb < s.second; ++tb) {
      // tb counts block rows across the frames: with 3 block rows per frame, tb 4 is block row 1
      // of frame 1.
      const std::int64_t t = tb / g.grid_h, by = tb % g.grid_h;
      Out* block_row = out.data() + tb * g.grid_w * row_w;
      std::uint8_t* masks = row_mask.data() + tb * g.grid_w;
      std::fill(masks, masks + g.grid_w, std::uint8_t{0});
      // Source row by source row: each fills row i of every block of this block row.
      for (std::int64_t i = 0; i < g.block_h; ++i) {
        const std::int64_t y = by * g.block_h + i;
        // Line i of block bx starts at bx * row_w + i * block_w * C, so dst_row is that place in
        // block 0 and one step of row_w leads to the same line of the next block.
        Out* dst_row = block_row + i * g.block_w * C;
        // Padding lines leave the masks alone, so only pixels of the raster can mark a block as
        // usable. They are still written, since the buffer may hold older values.
        if (y >= d.height) {  // padding rows
          for (std::int64_t bx = 0; bx < g.grid_w; ++bx)
            std::fill(dst_row + bx * row_w, dst_row + bx * row_w + g.block_w * C, Out{});
          continue;
        }
        const std::int64_t p0 = (t * d.height + y) * d.width;
        const In* src = in.data() + p0 * C;
        const std::uint8_t* ok = valid.data() + p0;
        for (std::int64_t bx = 0; bx < g.grid_w; ++bx) {
          Out* cell = dst_row + bx * row_w;
          const std::int64_t x0 = bx * g.block_w;
          // The number of real pixels in this line of the block: for a width of 7 and blocks of 4,
          // block 0 has 4 and block 1 has 3.
          const std::int64_t n = bx < full_w ? g.block_w : std::max<std::int64_t>(0, d.width - x0);
          // Starts from the flag left by the block's earlier lines, so the mask ends as 1 if at
          // least one pixel of the whole block is valid.
          std::uint8_t any = masks[bx];
          for (std::int64_t j = 0; j < n; ++j) any |= ok[x0 + j];
          masks[bx] = any ? 1 : 0;
          const In* s_cell = src + x0 * C;
          // Values are copied whatever their flag says, so NaN gaps at valid pixels reach the
          // matrix as NaN, and readers cannot rely on the row mask to exclude them.
          for (std::int64_t k = 0; k < n * C; ++k) cell[k] = convert(s_cell[k]);
          std::fill(cell + n * C, cell + g.block_w * C, Out{});
        }
      }
    }
  });
}

}  // namespace

ValuePrepResult prepare_values(raster::FloatValues values, const CubeDims& dims, std::span<const std::uint8_t> nodata,
                               std::span<std::uint8_t> valid, const ValuePrepOptions& options) {
  // Without a band, first_pass would compare 0 bad values with 0 bands and take each pixel for an
  // empty one.
  if (dims.bands < 1) throw ValueError("a cube needs at least one band");
  return std::visit([&](auto v) { return prepare_typed(v, dims, nodata, valid, options); }, values);
}

void pack_blocks(raster::ConstFloatValues values, const CubeDims& dims, const BlockGrid& grid,
                 std::span<const std::uint8_t> valid, raster::FloatValues out, std::span<std::uint8_t> row_mask,
                 int workers) {
  // Visiting both variants together selects the pack_typed instance for this pair of element
  // types; sizes are checked there.
  std::visit([&](auto in, auto o) { pack_typed(in, dims, grid, valid, o, row_mask, workers); }, values, out);
}

// Writes the centre of each grid cell as an (x, y) pair scaled to [0, 1]; a grid width of 4 gives
// x = 0.125, 0.375, 0.625 and 0.875. Cells run along x first, the order in which pack_typed lays
// out the blocks of a frame, so entry k belongs to the frame's row k.
void fill_coordinate_cache(std::int64_t grid_h, std::int64_t grid_w, std::span<float> out) {
  const auto size = checked_product({grid_h, grid_w, 2});
  if (!size || static_cast<std::int64_t>(out.size()) != *size)
    throw ValueError("coordinate cache does not match the grid");
  std::vector<float> xs(static_cast<std::size_t>(grid_w)), ys(static_cast<std::size_t>(grid_h));
  const float fw = static_cast<float>(grid_w), fh = static_cast<float>(grid_h);
  for (std::int64_t x = 0; x < grid_w; ++x) xs[static_cast<std::size_t>(x)] = (static_cast<float>(x) + 0.5f) / fw;
  for (std::int64_t y = 0; y < grid_h; ++y) ys[static_cast<std::size_t>(y)] = (static_cast<float>(y) + 0.5f) / fh;
  float* dst = out.data();
  for (std::int64_t y = 0; y < grid_h; ++y)
    for (std::int64_t x = 0; x < grid_w; ++x) {
      *dst++ = xs[static_cast<std::size_t>(x)];
      *dst++ = ys[static_cast<std::size_t>(y)];
    }
}

std::vector<float> time_table(std::span<const double> t_norms) {
  std::vector<float> out(t_norms.size());
  std::transform(t_norms.begin(), t_norms.end(), out.begin(), [](double t) { return static_cast<float>(t); });
  return out;
}

// Applies the observation rule slice by slice and merges the counts into the result form that
// prepare_values returns. Nothing is normalised, so channel_ranges stays empty.
ValuePrepResult nodata_from_nonfinite(raster::FloatValues values, std::int64_t bands, std::span<std::uint8_t> mask,
                                      int workers) {
  return std::visit(
      [&](auto v) -> ValuePrepResult {
        using T = typename decltype(v)::value_type;
        const auto C = static_cast<std::size_t>(bands);
        if (C == 0 || v.size() != mask.size() * C) throw ValueError("nodata mask does not match the values");
        // The observation rule without nodata values or a range, in place:
        // non-finite values are gaps, pixels without a band left are nodata (0).
        const values::ObservationRules rules;
        std::fill(mask.begin(), mask.end(), std::uint8_t{0});
        const auto slices = threads::even_slices(static_cast<std::int64_t>(mask.size()), workers);
        std::vector<values::ObservationCounts> parts(slices.size());
        threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
          const threads::RowSlice s = slices[static_cast<std::size_t>(k)];
          const auto p0 = static_cast<std::size_t>(s.first), n = static_cast<std::size_t>(s.second - s.first);
          const std::span<T> part = v.subspan(p0 * C, n * C);
          // The same span is passed as input and output, so the values are rewritten where they
          // stand.
          parts[static_cast<std::size_t>(k)] =
              values::observe<T, T>(std::span<const T>(part), bands, rules, part, mask.subspan(p0, n));
        });
        values::ObservationCounts counts;
        counts.observed_per_band.assign(C, 0);
        for (const values::ObservationCounts& p : parts) counts.add(p);
        ValuePrepResult out;
        out.nonfinite_pixels = counts.gap_pixels;
        out.nonfinite_values = counts.gaps_at_valid_pixels();
        out.observed_values = counts.observed;
        out.empty_bands = counts.empty_bands();
        // The counts are moved last because the assignments above still read them.
        out.observation = std::move(counts);
        return out;
      },
      values);
}

std::optional<std::string> gap_warning(std::int64_t gap_values, std::int64_t emptied_pixels) {
  return values::non_finite_line(gap_values, emptied_pixels);
}

std::vector<std::string> prepared_lines(const ValuePrepResult& r, std::int64_t reported_gaps, std::string_view suffix) {
  std::vector<std::string> lines;
  // Gaps the caller has already reported are taken off, down to 0 at the least: 12 gaps with 10
  // reported leave 2 to warn about. A negative reported count is treated as 0, so it cannot raise
  // the number.
  const std::int64_t own = std::max<std::int64_t>(0, r.nonfinite_values - std::max<std::int64_t>(0, reported_gaps));
  if (const auto line = gap_warning(own, r.nonfinite_pixels)) lines.push_back(*line);
  if (const auto line = empty_band_warning(r)) lines.push_back(*line);
  for (std::size_t c = 0; c < r.channel_ranges.size(); ++c) {
    const bool empty = std::find(r.empty_bands.begin(), r.empty_bands.end(), static_cast<std::int64_t>(c)) !=
                       r.empty_bands.end();
    const std::string band = "    Band " + std::to_string(c) + ": ";
    // An empty band carries a range that no value of it supports, either the substitute [0, 1] or
    // the given one, so nan is printed in its place.
    if (empty) {
      lines.push_back(band + "Range [nan, nan]" + std::string(suffix));
      lines.push_back(band + "no observed value; it decodes as NaN");
      continue;
    }
    lines.push_back(band + "Range [" + text::python_fixed(r.channel_ranges[c][0], 4) + ", " +
                    text::python_fixed(r.channel_ranges[c][1], 4) + "]" + std::string(suffix));
  }
  return lines;
}

std::optional<std::string> empty_band_warning(const ValuePrepResult& r) {
  return values::empty_bands_line(r.empty_bands);
}

// Prepares `volume` in place and then writes the matrix from it, so the caller's volume holds the
// prepared values afterwards. The returned lines are the messages of both steps, in order.
TrainingMatrixResult prepare_training_matrix(raster::FloatValues volume, const CubeDims& dims,
                                             std::span<const std::uint8_t> nodata, const BlockGrid& grid,
                                             const ValuePrepOptions& options, const TrainingMatrixOut& out,
                                             std::int64_t reported_gaps) {
  TrainingMatrixResult r;
  r.values = prepare_values(volume, dims, nodata, out.valid, options);
  // Zeros written under force_zero_training are not observations, so a cube made only of nodata is
  // refused even when those zeros could be trained on.
  if (r.values.observed_values == 0) values::throw_no_observation("the cube");
  r.lines = prepared_lines(r.values, reported_gaps);
  // The copy follows the length of `valid`, so pixel_mask must be at least that long.
  std::copy(out.valid.begin(), out.valid.end(), out.pixel_mask.begin());
  // A read-only view of the same memory; the values themselves are not copied.
  const raster::ConstFloatValues in = std::visit(
      [](auto v) { return raster::ConstFloatValues(std::span<const typename decltype(v)::value_type>(v)); }, volume);
  // With unit blocks the cube is already in matrix order: a matrix is optional, filled by plain
  // conversion, and row_mask is not written.
  if (grid.unit()) {
    if (out.matrix) raster::convert_values(in, *out.matrix, options.workers);
    return r;
  }
  // For larger blocks out.matrix must be set, because the packed rows have no other place to go.
  pack_blocks(in, dims, grid, out.valid, *out.matrix, out.row_mask, options.workers);
  r.lines.push_back(" -> Native block reshape: " + std::to_string(dims.height) + "x" + std::to_string(dims.width) +
                    " -> " + std::to_string(grid.grid_h) + "x" + std::to_string(grid.grid_w) +
                    ", output=" + std::to_string(grid.row_width(dims.bands)));
  return r;
}

// Applies the log to the pool in place and then packs it into `out`. For a unit grid the pool
// itself is the result and `out` is left as it was, so the caller has to read the right one of the
// two.
void stream_pool_layout(std::span<float> pool, const CubeDims& dims,
                        const std::optional<std::pair<double, double>>& log_range, const BlockGrid& grid,
                        std::span<float> out) {
  if (log_range) {
    const LogRenormaliser renorm(log_range->first, log_range->second);
    for (float& v : pool) v = renorm(v);
  }
  if (grid.unit()) return;
  // pack_blocks requires validity flags and a row mask; here each pixel is flagged valid and the
  // resulting mask is discarded.
  std::vector<std::uint8_t> valid(static_cast<std::size_t>(dims.pixels()), 1);
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(dims.frames * grid.cells()));
  pack_blocks(std::span<const float>(pool), dims, grid, valid, out, rows, 1);
}

}  // namespace quorlib::encoder
